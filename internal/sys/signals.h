#pragma once
// Stop signals taken on a descriptor instead of a thread, for a process that
// must stay small and single-threaded (the daemon's supervisor): SIGINT and
// SIGTERM are blocked and read from a signalfd by whichever wait is running,
// which then cancels the process's context.
#include "internal/sys/clock.h"
#include "internal/sys/fd.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (call it before any
  // other thread exists) and opens the descriptor they are read from.
  static Result<StopSignals> Block(const Context& ctx);
  StopSignals(StopSignals&& other) noexcept = default;
  StopSignals& operator=(StopSignals&&) = delete;
  // Closes the descriptor and restores the signal mask it found.
  ~StopSignals();

  // Readable while a stop signal is pending.
  [[nodiscard]] int FD() const { return fd_.Get(); }
  // Takes the pending stop signals, if any, and cancels the context; true
  // when there was one.
  bool Take();

 private:
  StopSignals(Context ctx, sys::FD fd, sigset_t previous)
      : ctx_(std::move(ctx)), fd_(std::move(fd)), previous_(previous) {}
  Context ctx_;
  sys::FD fd_;  // spelt in full: the name FD is also the accessor above
  sigset_t previous_;
};

// The wall clock whose waits also end on a stop signal (which cancels the
// context), so waiting for the next tick needs no helper thread.
class SignalClock final : public Clock {
 public:
  explicit SignalClock(StopSignals& stops) : stops_(stops) {}
  TimePoint Now() override;
  bool SleepUntil(const Context& ctx, TimePoint until) override;

 private:
  StopSignals& stops_;
};

}  // namespace fenlo::sys
