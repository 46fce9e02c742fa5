#include "internal/sys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "internal/sys/error.h"
#include "internal/sys/syscalls.h"

namespace fenlo::sys {

Notifier Notifier::FromEnvironment(const Environment& env) {
  const std::string address = env.Value("NOTIFY_SOCKET");
  if (address.empty()) return Notifier();
  // Failures are dropped: a service manager that stopped listening must
  // never stop the daemon, and it sees the process itself anyway.
  return Notifier([address](std::string_view message) {
    (void)SendNotify(address, message);
  });
}

void Notifier::Status(std::string_view text) const {
  std::string line = "STATUS=";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  send(line);
}

Status SendNotify(const std::string& address, std::string_view message) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof sun.sun_path || (address[0] != '/' && address[0] != '@')) {
    return Error("notify: unusable socket address " + address);
  }
  std::memcpy(sun.sun_path, address.data(), address.size());
  if (address[0] == '@') sun.sun_path[0] = '\0';  // an abstract name has no terminating NUL
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (address[0] == '@' ? 0 : 1));
  // Never waits: a manager that stops reading fills its queue, and a
  // blocked send would hold the whole daemon (no cycles, no stop). A full
  // queue drops the message (EAGAIN).
  const FD fd = TRY(Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0).wrap_error("notify"));
  TRY(SendTo(fd, message, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sun), len, address)
          .wrap_error("notify"));
  return Ok();
}

}  // namespace fenlo::sys
