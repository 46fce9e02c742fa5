#include <future>

#include "internal/fleet/fleet.h"
#include "internal/pacmanconf/pacmanconf.h"
#include "internal/status/status.h"
#include "internal/sys/netif.h"
#include "internal/sys/path.h"
#include "internal/sys/text.h"

namespace fenlo::status {
namespace {

constexpr const char* kInterfaces[] = {"nebula0", "fenlo0"};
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

  // A regular file's content; anything else, or a file over kFileLimit,
  // is an error, and the read never waits.
  [[nodiscard]] sys::Result<std::string> read(const std::string& path) const {
    return host.files.ReadRegularFile(path, kFileLimit);
  }
};

// Starts fn on a thread of its own; get() waits for its answer, and so does
// the future's destructor, so nothing outlives the snapshot.
template <typename Fn>
auto concurrently(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

// An interface that cannot be found is not up.
bool interfaceUp(const probes& p, const std::string& name) {
  sys::Result<bool> up = sys::InterfaceUp(p.ctx.WithTimeout(kProbeLimit), p.host.runner, p.host.files, name);
  return up && *up;
}

// Every interface is asked at once; the first one up in kInterfaces wins,
// as when they are asked in turn.
NebulaStatus gatherNebula(const probes& p) {
  std::vector<std::future<bool>> up;
  for (const char* name : kInterfaces) up.push_back(concurrently([&p, name] { return interfaceUp(p, name); }));
  for (size_t i = 0; i < up.size(); ++i) {
    if (up[i].get()) return {true, kInterfaces[i]};
  }
  return {};
}

CertStatus gatherCerts(const probes& p) {
  const sys::TimePoint now = p.host.clock.Now();
  // Status reads no configuration: the pairs are where a bootstrapped one puts them.
  const fleet::KeyPairPaths pairs = fleet::KeyPairsIn(fleet::DefaultTLSDir);
  return {certInfo(p.host.files, now, pairs.Client.Cert), certInfo(p.host.files, now, pairs.Server.Cert)};
}

bool fileExists(const probes& p, const std::string& path) { return p.host.files.Exists(path); }

std::string findWazuhBin(const probes& p) {
  if (fileExists(p, kWazuhControl)) return kWazuhControl;
  sys::Result<std::string> found = p.host.runner.LookPath("wazuh-control");
  return found ? *found : "";
}

bool keysNonEmpty(const probes& p) {
  sys::Result<std::string> keys = p.read(kWazuhKeys);
  return keys && !sys::TrimSpace(*keys).empty();
}

// Any one sign is enough. The signs are independent queries, so the
// commands run at once and their answers are combined: the same answer as
// asking in turn and stopping at the first yes, in the time of the slowest.
bool isWazuhInstalled(const probes& p) {
  std::future<bool> unitListed = concurrently([&p] {
    sys::Result<std::string> units = p.run("systemctl", {"list-unit-files", "wazuh-agent.service"});
    return units && sys::Contains(*units, "wazuh-agent.service");
  });
  std::future<bool> pacmanKnows = concurrently([&p] {
    sys::Result<std::string> pacman = p.run("pacman", {"-Q", "wazuh-agent"});
    return pacman && !sys::TrimSpace(*pacman).empty();
  });
  std::future<bool> dpkgLists = concurrently([&p] {
    sys::Result<std::string> dpkg = p.run("dpkg", {"-l", "wazuh-agent"});
    return dpkg && sys::Contains(*dpkg, "wazuh-agent");
  });
  // Permission denied means the directory exists but this user (the tray's
  // desktop user) may not look inside it: installed.
  sys::Result<sys::FileInfo> control = p.host.files.Stat(kWazuhControl);
  const bool controlHidden = !control && control.error().Is(sys::ErrPermission);
  const bool controlWithKeys = !findWazuhBin(p).empty() && keysNonEmpty(p);
  return unitListed.get() || controlHidden || pacmanKnows.get() || dpkgLists.get() || controlWithKeys;
}

bool isWazuhActive(const probes& p) {
  sys::Result<std::string> out = p.run("systemctl", {"is-active", "wazuh-agent"});
  return out && sys::TrimSpace(*out) == "active";
}

// Connected only when installed: the activity is asked after the signs.
WazuhStatus gatherWazuh(const probes& p) {
  WazuhStatus w;
  w.Installed = isWazuhInstalled(p);
  w.Connected = w.Installed && isWazuhActive(p);
  return w;
}

bool fileContains(const probes& p, const std::string& path, const std::string& marker) {
  sys::Result<std::string> content = p.read(path);
  return content && sys::Contains(*content, marker);
}

ReposStatus gatherRepos(const probes& p) {
  ReposStatus r;
  // As pacman reads it: a commented-out header or the name in another line
  // is no section, and one in an included file is.
  sys::Result<bool> declared = pacmanconf::Declares(p.host.files, fleet::PacmanConfPath, fleet::PacmanSectionName);
  r.Pacman = declared && *declared;
  r.Npmrc = fileContains(p, p.npmrcPath, fleet::NpmRegistryHost);
  r.Docker = fileContains(p, kDockerDaemon, fleet::ContainerRegistryHost);
  return r;
}

}  // namespace

StatusReport Gather(const sys::Context& ctx, const sys::Host& host) {
  const probes probes{ctx, host, host.env.Value("HOME") + "/.npmrc"};
  // The probes share nothing, so the snapshot takes as long as the slowest
  // command instead of all of them in turn. The file probes never wait and
  // stay on this thread.
  std::future<NebulaStatus> nebula = concurrently([&probes] { return gatherNebula(probes); });
  std::future<WazuhStatus> wazuh = concurrently([&probes] { return gatherWazuh(probes); });
  StatusReport report;
  report.Certs = gatherCerts(probes);
  report.Repos = gatherRepos(probes);
  report.Nebula = nebula.get();
  report.Wazuh = wazuh.get();
  return report;
}

}  // namespace fenlo::status
