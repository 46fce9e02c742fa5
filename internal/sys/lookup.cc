/*
 * Resolves a host name on a detached thread while the caller waits on a context derived from its
 * own. The thread stores its outcome under a mutex and then cancels the derived context.
 */
#include "internal/sys/names.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace fenlo::sys {

Status RealNameService::LookupHost(const Context& ctx, const std::string& name) {
  if (ctx.Done()) return ctx.Err();
  struct Outcome {
    std::mutex mu;
    std::optional<Status> result;
  };
  // Shared with the thread, which may outlive this call; it holds its own copy of name for the
  // same reason.
  auto outcome = std::make_shared<Outcome>();
  // Cancelled by the lookup thread when it has an answer, and by ctx when
  // the caller stops waiting: either wakes the wait below.
  const Context answered = ctx.WithCancel();
  std::thread([outcome, answered, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    Status result = Ok();
    if (rc != 0) {
      result = Error("lookup " + name + ": " + (rc == EAI_SYSTEM ? std::string("system error") : ::gai_strerror(rc)));
    } else if (found == nullptr) {
      result = Error("lookup " + name + ": no such host");
    }
    if (found != nullptr) ::freeaddrinfo(found);
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(result);
    }
    // Must follow the store above: a caller woken earlier could find no result and return
    // ctx.Err() while ctx is still live.
    answered.Cancel();
  }).detach();

  answered.Wait();
  std::lock_guard lock(outcome->mu);
  // A stored answer wins even when ctx has ended meanwhile.
  if (outcome->result) return *outcome->result;
  return ctx.Err();
}

}  // namespace fenlo::sys
