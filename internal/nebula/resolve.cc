#include "internal/nebula/resolve.h"

#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"

namespace fenlo::nebula {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr const char* kResolvedUnit = "systemd-resolved.service";

// Where the unit makes /etc/resolv.conf lead (systemd-resolved writes it
// when it starts; /run is empty at boot), and the file it replaces.
constexpr const char* kStubResolvConf = "/run/systemd/resolve/stub-resolv.conf";
constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Linux interface names: 1 to 15 of letters, digits, '-', '_' and '.'.
bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Ok while systemd-resolved is installed and running, else the error
// "systemd-resolved not active" (kind ErrResolvedNotActive); the context's
// error when it ended before systemd answered.
sys::Status checkResolvedActive(const sys::Context& ctx, sys::Runner& runner) {
  // Asked of the service manager, which knows both "installed" and
  // "running"; a question cut short by a stop is the stop's error, not a
  // "no" that would be logged as the resolver's state.
  const bool active = TRY(sys::Services(runner).QueryActive(ctx, kResolvedUnit));
  if (!active) {
    return sys::Error(ResolvedNotActive, ErrResolvedNotActive);
  }
  return sys::Ok();
}

}  // namespace

std::string GenerateResolverUnit(const ResolverUnitParams& p) {
  if (p.Iface.empty() || p.CoreDNSIP.empty() || p.ServiceName.empty()) return "";
  if (!validInterfaceName(p.Iface)) return "";
  const std::string domain = p.Domain.empty() ? std::string("~") + fleet::MeshDomain : p.Domain;
  const std::string waitForLink = fmt::format(
      "ExecStartPre={} -c 'for i in 1 2 3 4 5; do ip link show {} >/dev/null 2>&1 && exit 0; sleep 1; done; exit 1'",
      kShell, p.Iface);
  const std::string stubResolver = fmt::format(
      "ExecStartPre={} -c 'readlink /etc/resolv.conf | grep -q stub-resolv.conf || ln -sf "
      "/run/systemd/resolve/stub-resolv.conf /etc/resolv.conf'",
      kShell);
  // Without systemd-resolved running, the unit is skipped before its first
  // command: pointing /etc/resolv.conf at a stub nobody answers on would cut
  // the machine off from every name, not just the mesh's.
  return fmt::format(
      "[Unit]\nDescription=Fenlo DNS routing for {}\nAfter={} {}\nPartOf={}\nRequires={}\n"
      "ConditionPathExists={}\nConditionPathExists={}\n\n[Service]\nType=oneshot\n{}\n{}\n"
      "ExecStart={} dns {} {}\nExecStart={} domain {} {}\nRemainAfterExit=yes\n\n[Install]\nWantedBy={}\n",
      p.ServiceName, p.ServiceName, kResolvedUnit, p.ServiceName, p.ServiceName, kResolvectl, kStubResolvConf,
      waitForLink, stubResolver, kResolvectl, p.Iface, p.CoreDNSIP, kResolvectl, p.Iface, domain, p.ServiceName);
}

sys::Result<bool> EnsureResolverUnit(const sys::Context& ctx, const sys::Host& host, const std::string& dir,
                                     const ResolverUnitParams& params, sys::Now now) {
  const std::string text = GenerateResolverUnit(params);
  if (text.empty()) return sys::Error("nebula: resolver unit params incomplete");
  TRY(checkResolvedActive(ctx, host.runner));
  ledger::Ledger ledger(host);
  sys::Services services(host.runner);
  const std::string path = sys::JoinPath(dir, ResolverUnitName);
  const sys::Result<std::string> old = host.files.ReadRegularFile(path, 1 << 20);
  const bool rewrite = !old || *old != text;
  if (rewrite) {
    TRY(host.files.MkdirAll(dir).wrap_error("nebula: resolver mkdir"));
    // Atomic, so systemd never reads a half-written unit.
    TRY(ledger.WriteFile(path, text, {.mode = 0644}).wrap_error("nebula: resolver write"));
    TRY(services.DaemonReload(ctx).wrap_error("nebula: daemon-reload"));
    // An earlier unit may have been wanted by another Nebula service.
    if (old) TRY(services.Disable(ctx, ResolverUnitName).wrap_error("nebula: disable the earlier resolver unit"));
  }
  TRY(ledger.KeepBeforeLink(kResolvConfPath, kStubResolvConf).wrap_error("nebula"));
  TRY(ledger.EnableUnit(ctx, ResolverUnitName, now).wrap_error("nebula: enable " + std::string(ResolverUnitName)));
  return rewrite;
}

}  // namespace fenlo::nebula
