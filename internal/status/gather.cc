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
constexpr const char* kPacmanConf = "/etc/pacman.conf";
constexpr const char* kDockerDaemon = "/etc/docker/daemon.json";

bool interfaceUp(const Probes& p, const std::string& name) {
  if (p.lookPath("ip")) {
    sys::Result<std::string> out = p.runCommand("ip", {"link", "show", name});
    return out && linkIsUp(*out);
  }
  sys::Result<std::string> state = p.readFile("/sys/class/net/" + name + "/operstate");
  if (!state) return false;
  // A tunnel device usually reports "unknown"; only an explicit "down" is down.
  return sys::TrimSpace(*state) != "down";
}

NebulaStatus gatherNebula(const Probes& p) {
  for (const char* name : kInterfaces) {
    if (interfaceUp(p, name)) return {true, name};
  }
  return {};
}

CertStatus gatherCerts(const Probes& p) {
  return {certInfo(p, sys::JoinPath(kCertDir, "client.crt")), certInfo(p, sys::JoinPath(kCertDir, "host.crt"))};
}

bool fileExists(const Probes& p, const std::string& path) { return p.statFile(path).has_value(); }

std::string findWazuhBin(const Probes& p) {
  if (fileExists(p, kWazuhControl)) return kWazuhControl;
  sys::Result<std::string> found = p.lookPath("wazuh-control");
  return found ? *found : "";
}

bool keysNonEmpty(const Probes& p) {
  sys::Result<std::string> keys = p.readFile(kWazuhKeys);
  return keys && !sys::TrimSpace(*keys).empty();
}

bool isWazuhInstalled(const Probes& p) {
  sys::Result<std::string> units = p.runCommand("systemctl", {"list-unit-files", "wazuh-agent.service"});
  if (units && sys::Contains(*units, "wazuh-agent.service")) return true;
  // Permission denied means the directory exists but this user (the tray's
  // desktop user) may not look inside it: installed.
  sys::Status control = p.statFile(kWazuhControl);
  if (!control && control.error().Is(sys::ErrPermission)) return true;
  sys::Result<std::string> pacman = p.runCommand("pacman", {"-Q", "wazuh-agent"});
  if (pacman && !sys::TrimSpace(*pacman).empty()) return true;
  sys::Result<std::string> dpkg = p.runCommand("dpkg", {"-l", "wazuh-agent"});
  if (dpkg && sys::Contains(*dpkg, "wazuh-agent")) return true;
  return !findWazuhBin(p).empty() && keysNonEmpty(p);
}

bool isWazuhActive(const Probes& p) {
  sys::Result<std::string> out = p.runCommand("systemctl", {"is-active", "wazuh-agent"});
  return out && sys::TrimSpace(*out) == "active";
}

WazuhStatus gatherWazuh(const Probes& p) {
  WazuhStatus w;
  w.Installed = isWazuhInstalled(p);
  w.Connected = w.Installed && isWazuhActive(p);
  return w;
}

bool fileContains(const Probes& p, const std::string& path, const std::string& marker) {
  sys::Result<std::string> content = p.readFile(path);
  return content && sys::Contains(*content, marker);
}

ReposStatus gatherRepos(const Probes& p) {
  ReposStatus r;
  r.Pacman = fileContains(p, kPacmanConf, "fenloarch");
  r.Npmrc = fileContains(p, p.npmrcPath, fleet::NpmRegistryHost);
  r.Docker = fileContains(p, kDockerDaemon, fleet::ContainerRegistryHost);
  return r;
}

}  // namespace

bool linkIsUp(std::string_view ipLinkOutput) {
  static const std::regex upFlag("[<,]UP[,>]");
  return std::regex_search(ipLinkOutput.begin(), ipLinkOutput.end(), upFlag);
}

StatusReport Gather(const Probes& probes) {
  StatusReport report;
  report.Nebula = gatherNebula(probes);
  report.Certs = gatherCerts(probes);
  report.Wazuh = gatherWazuh(probes);
  report.Repos = gatherRepos(probes);
  return report;
}

}  // namespace fenlo::status
