#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

sys::Status Reconciler::installPackage(const sys::Context& ctx, const sys::OSRelease& release,
                                       const alloyLayout& layout) {
  if (host_.files.Exists(layout.binPath)) return sys::Ok();
  // A package manager stopped half way leaves a half-installed package.
  const sys::Context mustFinish = ctx.WithoutCancel();
  switch (sys::FamilyOf(release)) {
    case sys::DistroFamily::kArch:
      return host_.runner.RunQuiet(mustFinish, "pacman", {"-S", "--needed", "--noconfirm", layout.package});
    case sys::DistroFamily::kDebian:
      TRY(ensureGrafanaRepo(ctx));
      TRY(host_.runner.RunQuiet(mustFinish, "apt-get", {"install", "-y", layout.package}));
      return disableDistroAlloyUnit(ctx);
    case sys::DistroFamily::kFedora:
      TRY(host_.runner.RunQuiet(mustFinish, "dnf", {"install", "-y", layout.package}));
      return disableDistroAlloyUnit(ctx);
    case sys::DistroFamily::kUnknown:
      break;
  }
  return sys::Error(
      fmt::format("telemetry: unsupported distro {} (deliver alloy via the signed manifest)", sys::Quote(release.ID)));
}

// The vendor's source counts as in place only with a keyring that holds a
// key, so a broken one is repaired; WriteAptSource refuses a download that
// is not a key before anything is written.
sys::Status Reconciler::ensureGrafanaRepo(const sys::Context& ctx) {
  const std::string line = fmt::format("deb [signed-by={}] {} stable main\n", GrafanaKeyPath, fleet::GrafanaAptRepoURL);
  const repo::AptSource source{GrafanaKeyPath, GrafanaSourcePath, line};
  if (repo::AptSourceInPlace(host_.files, source)) return sys::Ok();
  const std::string key = TRY(fetchKey_(ctx, fleet::GrafanaAptKeyURL).wrap_error("telemetry: download grafana gpg key"));
  repo::AptWritten written;
  TRY(repo::WriteAptSource(host_.files, source, key, written).wrap_error("telemetry"));
  return host_.runner.RunQuiet(ctx.WithoutCancel(), "apt-get", {"update"});
}

sys::Status Reconciler::disableDistroAlloyUnit(const sys::Context& ctx) {
  const sys::Context mustFinish = ctx.WithoutCancel();
  TRY(host_.runner.RunQuiet(mustFinish, "systemctl", {"disable", "--now", DistroUnitName}).wrap_error("telemetry: disable alloy.service"));
  TRY(host_.runner.RunQuiet(mustFinish, "systemctl", {"mask", DistroUnitName}).wrap_error("telemetry: mask alloy.service"));
  return sys::Ok();
}

}  // namespace fenlo::telemetry
