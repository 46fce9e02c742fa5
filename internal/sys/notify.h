#pragma once
// Tells the service manager how a service is doing: ready after start-up,
// a one-line status, stopping. systemd names a datagram socket in
// NOTIFY_SOCKET for a Type=notify unit; outside such a unit the variable is
// unset and every message is dropped.
//
// The protocol is a few newline-separated KEY=VALUE lines in one datagram,
// which systemd documents as a stable interface for any implementation.
// Sending it by hand spares the daemon a link to libsystemd, whose headers
// no other part of the build needs.
#include <functional>
#include <string>
#include <string_view>

#include "internal/sys/environment.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// Delivers one message ("READY=1", "STATUS=...") as one datagram.
using NotifySender = std::function<void(std::string_view message)>;

class Notifier {
 public:
  // Drops every message.
  Notifier() = default;
  explicit Notifier(NotifySender send) : send_(std::move(send)) {}

  // The socket named by NOTIFY_SOCKET, or a notifier that drops everything
  // when the variable is unset or empty.
  static Notifier FromEnvironment(const Environment& env);

  void Ready() const { send("READY=1"); }
  // Line breaks in text would start new assignments, so they become blanks.
  void Status(std::string_view text) const;
  void Stopping() const { send("STOPPING=1"); }

 private:
  void send(std::string_view message) const {
    if (send_) send_(message);
  }
  NotifySender send_;
};

// Sends message as one datagram to the AF_UNIX socket at address: a path,
// or an abstract name when it begins with "@". Never blocks: when the
// receiver's queue is full the message is dropped with an error. Best
// effort for callers, but the error says why for tests.
Status SendNotify(const std::string& address, std::string_view message);

}  // namespace fenlo::sys
