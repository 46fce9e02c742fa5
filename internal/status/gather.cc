#include <regex>

#include "internal/fleet/fleet.h"
#include "internal/status/status.h"
#include "internal/sys/path.h"
#include "internal/sys/text.h"

namespace fenlo::status {
namespace {

constexpr const char* kInterfaces[] = {"nebula0", "fenlo0"};
constexpr const char* kCertDir = "/etc/fenlo/tls";
constexpr const char* kWazuhControl = "/var/ossec/bin/wazuh-control";
constexpr const char* kWazuhKeys = "/var/ossec/etc/client.keys";
constexpr const char* kDockerDaemon = "/etc/docker/daemon.json";

// What every probe reaches the machine through.
struct probes {
  const sys::Context& ctx;
  const sys::Host& host;
  std::string npmrcPath;  // "${HOME}/.npmrc"

  // The program's standard output, or an error when it cannot start, exits
  // non-zero or outlives kProbeLimit.
  [[nodiscard]] sys::Result<std::string> run(const std::string& program, std::vector<std::string> args) const {
    sys::ProcessOutput out = host.runner.Run(ctx.WithTimeout(kProbeLimit), sys::Command{program, std::move(args)},
                                             sys::Capture::kStdout);
    TRY(std::move(out.status));
    return std::move(out.output);
  }
};

bool interfaceUp(const probes& p, const std::string& name) {
  if (p.host.runner.LookPath("ip")) {
    sys::Result<std::string> out = p.run("ip", {"link", "show", name});
    return out && linkIsUp(*out);
  }
  sys::Result<std::string> state = p.host.files.ReadFile("/sys/class/net/" + name + "/operstate");
  if (!state) return false;
  // A tunnel device usually reports "unknown"; only an explicit "down" is down.
  return sys::TrimSpace(*state) != "down";
}

NebulaStatus gatherNebula(const probes& p) {
  for (const char* name : kInterfaces) {
    if (interfaceUp(p, name)) return {true, name};
  }
  return {};
}

CertStatus gatherCerts(const probes& p) {
  const sys::TimePoint now = p.host.clock.Now();
  return {certInfo(p.host.files, now, sys::JoinPath(kCertDir, "client.crt")),
          certInfo(p.host.files, now, sys::JoinPath(kCertDir, "host.crt"))};
}

bool fileExists(const probes& p, const std::string& path) { return p.host.files.Exists(path); }

std::string findWazuhBin(const probes& p) {
  if (fileExists(p, kWazuhControl)) return kWazuhControl;
  sys::Result<std::string> found = p.host.runner.LookPath("wazuh-control");
  return found ? *found : "";
}

bool keysNonEmpty(const probes& p) {
  sys::Result<std::string> keys = p.host.files.ReadFile(kWazuhKeys);
  return keys && !sys::TrimSpace(*keys).empty();
}

bool isWazuhInstalled(const probes& p) {
  sys::Result<std::string> units = p.run("systemctl", {"list-unit-files", "wazuh-agent.service"});
  if (units && sys::Contains(*units, "wazuh-agent.service")) return true;
  // Permission denied means the directory exists but this user (the tray's
  // desktop user) may not look inside it: installed.
  sys::Result<sys::FileInfo> control = p.host.files.Stat(kWazuhControl);
  if (!control && control.error().Is(sys::ErrPermission)) return true;
  sys::Result<std::string> pacman = p.run("pacman", {"-Q", "wazuh-agent"});
  if (pacman && !sys::TrimSpace(*pacman).empty()) return true;
  sys::Result<std::string> dpkg = p.run("dpkg", {"-l", "wazuh-agent"});
  if (dpkg && sys::Contains(*dpkg, "wazuh-agent")) return true;
  return !findWazuhBin(p).empty() && keysNonEmpty(p);
}

bool isWazuhActive(const probes& p) {
  sys::Result<std::string> out = p.run("systemctl", {"is-active", "wazuh-agent"});
  return out && sys::TrimSpace(*out) == "active";
}

WazuhStatus gatherWazuh(const probes& p) {
  WazuhStatus w;
  w.Installed = isWazuhInstalled(p);
  w.Connected = w.Installed && isWazuhActive(p);
  return w;
}

bool fileContains(const probes& p, const std::string& path, const std::string& marker) {
  sys::Result<std::string> content = p.host.files.ReadFile(path);
  return content && sys::Contains(*content, marker);
}

ReposStatus gatherRepos(const probes& p) {
  ReposStatus r;
  r.Pacman = fileContains(p, fleet::PacmanConfPath, "fenloarch");
  r.Npmrc = fileContains(p, p.npmrcPath, fleet::NpmRegistryHost);
  r.Docker = fileContains(p, kDockerDaemon, fleet::ContainerRegistryHost);
  return r;
}

}  // namespace

bool linkIsUp(std::string_view ipLinkOutput) {
  static const std::regex upFlag("[<,]UP[,>]");
  return std::regex_search(ipLinkOutput.begin(), ipLinkOutput.end(), upFlag);
}

StatusReport Gather(const sys::Context& ctx, const sys::Host& host) {
  const probes probes{ctx, host, host.env.Value("HOME") + "/.npmrc"};
  StatusReport report;
  report.Nebula = gatherNebula(probes);
  report.Certs = gatherCerts(probes);
  report.Wazuh = gatherWazuh(probes);
  report.Repos = gatherRepos(probes);
  return report;
}

}  // namespace fenlo::status
