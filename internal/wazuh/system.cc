#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "internal/wazuh/install.h"

namespace fenlo::wazuh {

System SystemFor(const sys::Context& ctx) {
  System s;
  s.lookupWazuhUser = [](const std::string& name) -> sys::Result<userInfo> {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
      return sys::Error("user: unknown user " + name);
    }
    return userInfo{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
  };
  s.chownFile = [](const std::string& path, uid_t uid, gid_t gid) -> sys::Status {
    if (::chown(path.c_str(), uid, gid) != 0) return sys::Error::FromErrno("chown", path, errno);
    return sys::Ok();
  };
  s.readOSRelease = [](const std::string& path) { return sys::ReadFile(path); };
  s.commandRunner = [ctx](const std::string& program, const std::vector<std::string>& args) {
    return sys::RunProcess(ctx, sys::Command{program, args}, sys::Capture::kNone).status;
  };
  s.fileExists = [](const std::string& path) { return sys::FileExists(path); };
  return s;
}

}  // namespace fenlo::wazuh
