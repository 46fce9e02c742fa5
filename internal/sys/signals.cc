#include "internal/sys/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/sys/syscalls.h"

namespace fenlo::sys {

Result<StopSignals> StopSignals::Block(const Context& ctx) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  Result<sys::FD> fd = Signalfd(stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (!fd) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::move(fd).error();
  }
  return StopSignals(ctx, std::move(*fd), previous);
}

StopSignals::~StopSignals() {
  if (!fd_.Valid()) return;  // moved from
  fd_.Reset();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignals::Take() {
  bool took = false;
  signalfd_siginfo info{};
  while (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) took = true;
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
