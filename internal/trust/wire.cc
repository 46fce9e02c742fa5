// The real operations of the trust reconciler, over the host's seams.
#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/path.h"
#include "internal/trust/reconcile.h"

namespace fenlo::trust {

sys::Result<bool> ensureResolverUnit(const sys::Context& ctx, const sys::Host& host,
                                     const nebula::ResolverUnitParams& params) {
  const std::string text = nebula::GenerateResolverUnit(params);
  if (text.empty()) return false;
  // Nothing of the machine's DNS is touched without systemd-resolved.
  TRY(nebula::CheckResolvedActive(ctx, host.runner));
  const std::string path = sys::JoinPath(ResolverUnitDir, nebula::ResolverUnitName);
  const sys::Result<std::string> old = host.files.ReadFile(path);
  if (old && *old == text) return false;
  TRY(nebula::WriteResolverUnit(host.files, ResolverUnitDir, params));
  // Failures here are not reported: the unit file is current, and the next
  // pass, finding it so, does not retry them.
  const sys::Context mustFinish = ctx.WithoutCancel();
  (void)host.runner.RunQuiet(mustFinish, "systemctl", {"daemon-reload"});
  // An earlier unit may have been wanted by another Nebula service: its
  // enablement goes, so the unit is not started beside two services.
  if (old) (void)host.runner.RunQuiet(mustFinish, "systemctl", {"disable", nebula::ResolverUnitName});
  (void)host.runner.RunQuiet(mustFinish, "systemctl", {"enable", "--now", nebula::ResolverUnitName});
  return true;
}

std::unique_ptr<Reconciler> New(const config::Config& cfg, const std::shared_ptr<webRootFetcher>& fetcher,
                                const sys::Host& host) {
  auto r = std::make_unique<Reconciler>();
  r->RefreshOwed = [&host](const sys::Context& ctx) { return certs::RunOwedRefresh(ctx, host); };
  r->FetchWebRoot = [fetcher](const sys::Context& ctx) { return fetcher->FetchWebRootCA(ctx); };
  r->CheckAnchor = [&host](const std::string& answer) { return certs::CheckTrustAnchor(answer, host.clock.Now()); };
  r->ReadAnchor = [&host] { return certs::ReadTrustAnchor(host, fleet::WebRootCAAnchorName); };
  r->InstallAnchor = [&host, copy = sys::JoinPath(cfg.StateDir, fleet::WebRootCACopyName)](
                         const sys::Context& ctx, const std::string& pem) -> sys::Status {
    const std::string written = TRY(certs::InstallTrustAnchorNamed(ctx, host, fleet::WebRootCAAnchorName, pem));
    (void)host.files.AtomicReplace(copy, written, 0644);  // the copy is for people, best effort
    return sys::Ok();
  };
  if (cfg.NebulaIface.empty()) return r;

  const nebula::ResolverUnitParams params{cfg.NebulaIface, cfg.CoreDNSIPEffective(), cfg.NebulaServiceEffective()};
  r->EnsureResolver = [&host, params](const sys::Context& ctx) { return ensureResolverUnit(ctx, host, params); };
  r->ProbeName = cfg.DNSProbeName();
  r->ProbeDNS = [&host, probe = cfg.DNSProbeName()](const sys::Context& ctx) {
    return host.names.LookupHost(ctx, probe);
  };
  r->RepairDNS = [&host](const sys::Context& ctx) -> sys::Status {
    const sys::Context mustFinish = ctx.WithoutCancel();
    (void)host.runner.RunQuiet(mustFinish, "systemctl", {"daemon-reload"});
    return host.runner.RunQuiet(mustFinish, "systemctl", {"restart", nebula::ResolverUnitName});
  };
  return r;
}

}  // namespace fenlo::trust
