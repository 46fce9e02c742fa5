#pragma once
// The system account database, read through getpwnam_r.
#include <sys/types.h>

#include <string>

#include "internal/sys/result.h"

namespace fenlo::sys {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account's IDs; "user: unknown user NAME" when there is none.
Result<Account> LookupUser(const std::string& name);

}  // namespace fenlo::sys
