#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/services.h"
#include "internal/sys/packages.h"
#include "internal/sys/text.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

sys::Status Reconciler::installPackage(const sys::Context& ctx, const sys::OSRelease& release,
                                       const AlloyLayout& layout) {
  const sys::DistroFamily family = sys::FamilyOf(release);
  if (family == sys::DistroFamily::kUnknown) {
    // No package manager to ask; a collector put there by hand will do.
    if (host_.files.Exists(layout.binPath)) return sys::Ok();
    return sys::Error(fmt::format("telemetry: unsupported distro {} (deliver alloy via the signed manifest)",
                                  sys::Quote(release.ID)));
  }
  const sys::PackageState state = TRY(sys::QueryPackage(ctx, host_.runner, family, layout.package));
  if (state.kind == sys::PackageState::Kind::kInstalled) return sys::Ok();
  if (state.kind == sys::PackageState::Kind::kBroken) {
    // Installing over it would fail the same way; whoever finishes or
    // removes it should know.
    return sys::Error(fmt::format("package {} is half-installed (dpkg status {}), see dpkg --audit", layout.package,
                                  sys::Quote(state.status)));
  }
  // Not begun after a stop. Once begun, the package manager and the steps
  // that belong to the install (the distribution's own unit disabled) run
  // to their end: a package manager stopped half way leaves a half-installed
  // package, and an install without them a second collector running.
  if (ctx.Done()) return ctx.Err();
  if (family == sys::DistroFamily::kDebian) {
    TRY(ensureGrafanaRepo(ctx));
    if (ctx.Done()) return ctx.Err();  // the index was updated, the install not begun
  }
  const sys::Context mustFinish = ctx.WithoutCancel();
  ledger::Ledger ledger(host_);
  TRY(ledger.Change(ledger::Entry::Of(ledger::Kind::kPackage, layout.package),
                    [&] { return sys::InstallPackage(mustFinish, host_.runner, family, layout.package); }));
  if (family == sys::DistroFamily::kArch) return sys::Ok();
  return disableDistroAlloyUnit(mustFinish);
}

// The vendor's source counts as in place only with a keyring that holds a
// key, so a broken one is repaired; WriteAptSource refuses a download that
// is not a key before anything is written.
sys::Status Reconciler::ensureGrafanaRepo(const sys::Context& ctx) {
  const std::string line = fmt::format("deb [signed-by={}] {} stable main\n", GrafanaKeyPath, fleet::GrafanaAptRepoURL);
  // The vendor's source serves the collector's updates for as long as the
  // package is installed, which leave does not change.
  const repo::AptSource source{GrafanaKeyPath, GrafanaSourcePath, line, "with the package alloy"};
  if (repo::AptSourceInPlace(host_.files, source, host_.clock.Now())) return sys::Ok();
  const std::string key = TRY(fetchKey_(ctx, fleet::GrafanaAptKeyURL).wrap_error("telemetry: download grafana gpg key"));
  repo::AptWritten written;
  ledger::Ledger ledger(host_);
  TRY(repo::WriteAptSource(ledger, source, key, host_.clock.Now(), written).wrap_error("telemetry"));
  return host_.runner.RunQuiet(ctx.WithoutCancel(), "apt-get", {"update"});
}

// The package's own unit would run a second collector beside fenlo-alloy.
sys::Status Reconciler::disableDistroAlloyUnit(const sys::Context& ctx) {
  sys::Services services(host_.runner);
  TRY(services.Disable(ctx, DistroUnitName, sys::Now::kYes).wrap_error("telemetry: disable alloy.service"));
  TRY(ledger::Ledger(host_).MaskUnit(ctx, DistroUnitName).wrap_error("telemetry: mask alloy.service"));
  return sys::Ok();
}

}  // namespace fenlo::telemetry
