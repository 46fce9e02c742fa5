#pragma once
// The wazuh module makes this machine an agent of the fleet's Wazuh manager:
// installs the agent package where missing, writes client.keys and
// ossec.conf, hands both to the "wazuh" account and starts the service.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"

namespace fenlo::wazuh {

struct InstallParams {
  std::string ManagerAddress;
  std::string AgentName;
  std::string AgentID;
  std::string AgentKey;  // standard Base64 with padding
  std::map<std::string, std::string> Labels;
  std::string OssecDir;  // empty: FENLO_TEST_OSSEC_DIR, else /var/ossec
  bool SkipPackage = false;
  bool SkipSystemd = false;
};

struct userInfo {
  std::string Uid;
  std::string Gid;
};

// The module's effects on the machine: the shared seams, with the
// operations the installer names as thin uses of them.
struct System {
  sys::Runner& runner;
  sys::FileSystem& files;
  sys::Context ctx;  // commands are bound to it, so an interrupt stops them
  // The account database; sys::LookupUser unless replaced.
  std::function<sys::Result<userInfo>(const std::string& name)> lookupWazuhUser;

  [[nodiscard]] sys::Status chownFile(const std::string& path, uid_t uid, gid_t gid) const;
  [[nodiscard]] sys::Result<std::string> readOSRelease(const std::string& path) const;
  // Runs a program with its output discarded; fails on a non-zero exit.
  [[nodiscard]] sys::Status commandRunner(const std::string& program, const std::vector<std::string>& args) const;
  [[nodiscard]] bool fileExists(const std::string& path) const;
};

System SystemFor(const sys::Context& ctx, sys::Runner& runner, sys::FileSystem& files);

sys::Status Install(const InstallParams& params, const System& system);

// The agent configuration; port 0 means 1514.
sys::Result<std::string> RenderOssecConf(const std::string& managerAddress, int port, const std::string& agentName,
                                         const std::map<std::string, std::string>& labels);

sys::Status installPackage(const System& system);
sys::Status chownWazuh(const System& system, const std::string& path);

}  // namespace fenlo::wazuh
