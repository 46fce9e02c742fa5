// The real operations of the trust reconciler, over the host's seams.
#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/path.h"
#include "internal/sys/services.h"
#include "internal/trust/reconcile.h"

namespace fenlo::trust {

sys::Result<bool> ensureResolverUnit(const sys::Context& ctx, const sys::Host& host,
                                     const nebula::ResolverUnitParams& params) {
  // Parameters that yield no unit text mean there is nothing to ensure: success with false, and no
  // command is run.
  if (nebula::GenerateResolverUnit(params).empty()) return false;
  return nebula::EnsureResolverUnit(ctx, host, ResolverUnitDir, params, sys::Now::kYes);
}

// The operations hold host by reference, so it must outlive the returned Reconciler. The fetcher
// is shared with the caller.
std::unique_ptr<Reconciler> New(const config::Config& cfg, const std::shared_ptr<webRootFetcher>& fetcher,
                                const sys::Host& host) {
  auto r = std::make_unique<Reconciler>();
  r->RefreshOwed = [&host](const sys::Context& ctx) { return certs::RunOwedRefresh(ctx, host); };
  r->FetchWebRoot = [fetcher](const sys::Context& ctx) { return fetcher->FetchWebRootCA(ctx); };
  r->CheckAnchor = [&host](const std::string& answer) { return certs::CheckTrustAnchor(answer, host.clock.Now()); };
  r->ReadAnchor = [&host] { return certs::ReadTrustAnchor(host, fleet::WebRootCAAnchorName); };
  r->InstallAnchor = [&host, copy = sys::JoinPath(cfg.StateDir, fleet::WebRootCACopyName)](
                         const sys::Context& ctx, const std::string& pem) -> sys::Status {
    // A failed install returns here and leaves the copy as it was. The copy gets the text the
    // install returned, not pem.
    const std::string written = TRY(certs::InstallTrustAnchorNamed(ctx, host, fleet::WebRootCAAnchorName, pem));
    (void)host.files.AtomicReplace(copy, written, 0644);  // the copy is for people, best effort
    return sys::Ok();
  };
  // EnsureResolver stays empty, which makes ReconcileOnce skip the DNS part.
  if (cfg.NebulaIface.empty()) return r;

  const nebula::ResolverUnitParams params{cfg.NebulaIface, cfg.CoreDNSIPEffective(), cfg.NebulaServiceEffective()};
  r->EnsureResolver = [&host, params](const sys::Context& ctx) { return ensureResolverUnit(ctx, host, params); };
  r->ProbeName = cfg.DNSProbeName();
  // Looks up the same name that ProbeName reports.
  r->ProbeDNS = [&host, probe = cfg.DNSProbeName()](const sys::Context& ctx) {
    return host.names.LookupHost(ctx, probe);
  };
  // Reloads first, so the restart uses the unit file now on disk; when the reload fails, nothing
  // is restarted and the pass reports a failed repair.
  r->RepairDNS = [&host](const sys::Context& ctx) -> sys::Status {
    sys::Services services(host.runner);
    TRY(services.DaemonReload(ctx));
    return services.Restart(ctx, nebula::ResolverUnitName);
  };
  return r;
}

}  // namespace fenlo::trust
