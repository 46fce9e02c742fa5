/*
 * Carries out System's operations by passing them to a file system and a command runner, with
 * errors handed back unchanged. SystemFor ties both to a ctx, which each command then runs under.
 */
#include "internal/sys/accounts.h"
#include "internal/wazuh/install.h"

namespace fenlo::wazuh {

sys::Status System::chownFile(const std::string& path, uid_t uid, gid_t gid) const {
  return files.Chown(path, uid, gid);
}

sys::Result<std::string> System::readOSRelease(const std::string& path) const { return files.ReadFile(path); }

// The caller gets the status alone, with no output captured.
sys::Status System::commandRunner(const std::string& program, const std::vector<std::string>& args) const {
  return runner.Run(ctx, sys::Command{program, args}, sys::Capture::kNone).status;
}

bool System::fileExists(const std::string& path) const { return files.Exists(path); }

System SystemFor(const sys::Context& ctx, sys::Runner& runner, sys::FileSystem& files) {
  // The ids are turned into decimal text, and a failed lookup returns its error through TRY.
  return System{runner, files, ctx, [](const std::string& name) -> sys::Result<userInfo> {
                  const sys::Account account = TRY(sys::LookupUser(name));
                  return userInfo{std::to_string(account.uid), std::to_string(account.gid)};
                }};
}

}  // namespace fenlo::wazuh
