#include <sys/utsname.h>

#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

sys::Status Reconciler::installPackage() {
  const std::string distro = detectDistroID();
  const alloyLayout layout = alloyLayoutFor(distro);
  if (files_.Exists(layout.binPath)) return sys::Ok();
#ifndef __linux__
  utsname uts{};
  ::uname(&uts);
  return sys::Error(fmt::format("telemetry: alloy install not supported on {} yet (linux-first)", uts.sysname));
#endif
  if (distro == "arch") return runCommand("pacman", {"-S", "--needed", "--noconfirm", layout.package});
  if (distro == "debian" || distro == "ubuntu") {
    TRY(ensureGrafanaRepo());
    TRY(runCommand("apt-get", {"install", "-y", layout.package}));
    return disableDistroAlloyUnit();
  }
  if (distro == "fedora" || distro == "rhel" || distro == "centos" || distro == "rocky" || distro == "almalinux") {
    TRY(runCommand("dnf", {"install", "-y", layout.package}));
    return disableDistroAlloyUnit();
  }
  return sys::Error(
      fmt::format("telemetry: unsupported distro {} (deliver alloy via the signed manifest)", sys::Quote(distro)));
}

sys::Status Reconciler::ensureGrafanaRepo() {
  if (files_.Exists(GrafanaSourcePath)) return sys::Ok();
  if (sys::Status made = files_.MkdirAll(AptKeyringDir); !made) {
    return sys::Error::Wrap("telemetry: create apt keyrings dir", std::move(made).error());
  }
  if (sys::Status got = runCommand("curl", {"-fsSL", fleet::GrafanaAptKeyURL, "-o", GrafanaKeyPath}); !got) {
    return sys::Error::Wrap("telemetry: download grafana gpg key", std::move(got).error());
  }
  // Replaced whole, so a crash never leaves apt a torn source list.
  const std::string line = fmt::format("deb [signed-by={}] {} stable main\n", GrafanaKeyPath, fleet::GrafanaAptRepoURL);
  if (sys::Status written = files_.AtomicReplace(GrafanaSourcePath, line, 0644); !written) {
    return sys::Error::Wrap("telemetry: write grafana sources list", std::move(written).error());
  }
  return runCommand("apt-get", {"update"});
}

sys::Status Reconciler::disableDistroAlloyUnit() {
  if (sys::Status st = runCommand("systemctl", {"disable", "--now", DistroUnitName}); !st) {
    return sys::Error::Wrap("telemetry: disable alloy.service", std::move(st).error());
  }
  if (sys::Status st = runCommand("systemctl", {"mask", DistroUnitName}); !st) {
    return sys::Error::Wrap("telemetry: mask alloy.service", std::move(st).error());
  }
  return sys::Ok();
}

}  // namespace fenlo::telemetry
