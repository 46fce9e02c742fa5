#include "internal/sys/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <span>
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
  const std::span<char> record(reinterpret_cast<char*>(&info), sizeof info);
  for (Result<size_t> n = Read(fd_, record, ""); n && *n == sizeof info; n = Read(fd_, record, "")) took = true;
  if (took) ctx_.Cancel();
  return took;
}

TimePoint SignalClock::Now() { return std::chrono::system_clock::now(); }

bool SignalClock::SleepUntil(const Context& ctx, TimePoint until) {
  // The time of day is read once: the wait itself is on the monotonic clock.
  const Deadline end = std::chrono::steady_clock::now() + std::chrono::duration_cast<Deadline::duration>(until - Now());
  Deadline wake = end;
  if (const std::optional<Deadline> limit = ctx.Deadline()) wake = std::min(wake, *limit);
  for (;;) {
    if (stops_.Take()) ctx.Cancel();
    if (ctx.Done()) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    // One poll for the whole wait: the descriptor wakes it only for a
    // signal, so an idle process does not run between ticks.
    pollfd p[2] = {{stops_.FD(), POLLIN, 0}, {ctx.CancelFD().value_or(-1), POLLIN, 0}};
    if (!Poll(p, wake)) return ctx.SleepFor(end - std::chrono::steady_clock::now());
  }
}

}  // namespace fenlo::sys
