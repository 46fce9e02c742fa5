#include "internal/sys/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fenlo::sys {

Result<StopSignals> StopSignals::Block(const Context& ctx) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Error::FromErrno("signalfd", "", err);
  }
  return StopSignals(ctx, fd, previous);
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : ctx_(std::move(other.ctx_)), fd_(other.fd_), previous_(other.previous_) {
  other.fd_ = -1;
}

StopSignals::~StopSignals() {
  if (fd_ < 0) return;
  ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignals::Take() {
  bool took = false;
  signalfd_siginfo info{};
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) took = true;
  if (took) ctx_.Cancel();
  return took;
}

TimePoint SignalClock::Now() { return std::chrono::system_clock::now(); }

bool SignalClock::SleepUntil(const Context& ctx, TimePoint until) {
  for (;;) {
    if (stops_.Take()) ctx.Cancel();
    if (ctx.Done()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now());
    if (left.count() <= 0) return true;
    // One poll for the whole wait: the descriptor wakes it only for a
    // signal, so an idle process does not run between ticks.
    pollfd p[2] = {{stops_.FD(), POLLIN, 0}, {ctx.CancelFD().value_or(-1), POLLIN, 0}};
    const int ms = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
    if (::poll(p, 2, ms) < 0 && errno != EINTR) return ctx.SleepUntil(until);
  }
}

}  // namespace fenlo::sys
