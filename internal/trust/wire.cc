// The real operations of the trust reconciler, over the host's seams.
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/lookup.h"
#include "internal/sys/path.h"
#include "internal/trust/reconcile.h"

namespace fenlo::trust {
namespace {

// systemctl and the like: output discarded, never bound to the cycle's
// context, so a unit change is never left half-applied by a stop signal.
sys::Status runCommand(sys::Runner& runner, const std::string& program, std::vector<std::string> args) {
  return runner.Run(sys::Context::Background(), sys::Command{program, std::move(args)}, sys::Capture::kNone).status;
}

nebula::ResolverUnitParams resolverParams(const config::Config& cfg) {
  nebula::ResolverUnitParams params;
  params.Iface = cfg.NebulaIface;
  params.CoreDNSIP = cfg.CoreDNSIP.empty() ? DefaultCoreDNSIP : cfg.CoreDNSIP;
  params.ServiceName = cfg.NebulaService.empty() ? "nebula-" + cfg.NebulaIface + ".service" : cfg.NebulaService;
  params.Domain = std::string("~") + fleet::MeshDomain;
  return params;
}

}  // namespace

sys::Result<bool> ensureResolverUnit(sys::Host& host, const nebula::ResolverUnitParams& params) {
  const std::string text = nebula::GenerateResolverUnit(params);
  if (text.empty()) return false;
  const std::string path = sys::JoinPath(ResolverUnitDir, nebula::ResolverUnitName);
  if (host.files.ReadFile(path).value_or("") == text) return false;
  TRY(nebula::WriteResolverUnit(host.files, ResolverUnitDir, params));
  // Failures here are not reported: the unit file is current, and the next
  // pass, finding it so, does not retry them.
  (void)runCommand(host.runner, "systemctl", {"daemon-reload"});
  (void)runCommand(host.runner, "systemctl", {"enable", "--now", nebula::ResolverUnitName});
  return true;
}

std::unique_ptr<Reconciler> New(const config::Config& cfg, const std::shared_ptr<webRootFetcher>& fetcher, sys::Host& host,
                                hostLookup lookup) {
  if (!lookup) lookup = sys::LookupHost;
  auto r = std::make_unique<Reconciler>();
  r->FetchWebRoot = [fetcher](const sys::Context& ctx) { return fetcher->FetchWebRootCA(ctx); };
  r->ReadAnchor = [&host] { return certs::ReadTrustAnchor(host.files, WebRootAnchorName); };
  r->InstallAnchor = [&host, copy = sys::JoinPath(cfg.StateDir, WebRootCopyName)](const std::string& pem) -> sys::Status {
    TRY(certs::InstallTrustAnchorNamed(host.files, host.runner, WebRootAnchorName, pem));
    (void)host.files.AtomicReplace(copy, pem, 0644, sys::Durability::kSync);  // the copy is for people, best effort
    return sys::Ok();
  };
  if (cfg.NebulaIface.empty()) return r;

  r->EnsureResolver = [&host, params = resolverParams(cfg)]() -> sys::Result<bool> { return ensureResolverUnit(host, params); };
  r->ProbeDNS = [lookup, probe = cfg.DNSProbeName()](const sys::Context& ctx) { return lookup(ctx, probe); };
  r->RepairDNS = [&host](const sys::Context&) -> sys::Status {
    (void)runCommand(host.runner, "systemctl", {"daemon-reload"});
    return runCommand(host.runner, "systemctl", {"restart", nebula::ResolverUnitName});
  };
  return r;
}

}  // namespace fenlo::trust
