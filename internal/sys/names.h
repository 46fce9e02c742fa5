#pragma once
// NameService: the machine's name look-ups as one seam: the account
// database (getpwnam_r), the kernel's host name and host-name resolution
// through the system resolver (nsswitch, /etc/hosts, DNS with its usual
// time-outs). Tests answer them from tables (testing::FakeNameService).
#include <sys/types.h>

#include <string>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

class NameService {
 public:
  virtual ~NameService() = default;
  // The account's IDs; "user: unknown user NAME" when there is none.
  virtual Result<Account> LookupUser(const std::string& name) = 0;
  // The kernel's host name; an error when it cannot be read or is empty.
  virtual Result<std::string> Hostname() = 0;
  // Ok when the name resolves to at least one address, bounded by ctx.
  virtual Status LookupHost(const Context& ctx, const std::string& name) = 0;
};

class RealNameService final : public NameService {
 public:
  Result<Account> LookupUser(const std::string& name) override;  // accounts.cc
  Result<std::string> Hostname() override;                       // hostname.cc
  // The lookup itself cannot be interrupted, so it runs on a thread of its
  // own: when the context ends first, this returns the context's error at
  // once and the thread is left to finish (or to end with the process).
  Status LookupHost(const Context& ctx, const std::string& name) override;  // lookup.cc
};

}  // namespace fenlo::sys
