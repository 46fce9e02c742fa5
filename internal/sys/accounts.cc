/*
 * Resolves a user name to its numeric IDs through getpwnam_r, which stores the entry's strings in
 * the caller's buffer.
 */
#include "internal/sys/names.h"

#include <pwd.h>

namespace fenlo::sys {

Result<Account> RealNameService::LookupUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A name without an entry returns 0 with found left null, so the return value alone is not
  // enough.
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return Error("user: unknown user " + name);
  }
  return Account{pw.pw_uid, pw.pw_gid};
}

}  // namespace fenlo::sys
