#include "internal/daemon/ticker.h"

namespace fenlo::daemon {

TickerClock TickerClock::System() {
  return TickerClock{
      [] { return std::chrono::system_clock::now(); },
      [](const sys::Context& ctx, sys::TimePoint until) { return ctx.SleepUntil(until); },
  };
}

Ticker::Ticker(std::chrono::nanoseconds period, TickerClock clock)
    : clock_(std::move(clock)), period_(std::chrono::duration_cast<sys::TimePoint::duration>(period)) {
  next_ = clock_.now() + period_;
}

bool Ticker::Wait(const sys::Context& ctx) {
  if (!clock_.sleepUntil(ctx, next_)) return false;
  // The tick at next_ is taken; the following one is the first grid point
  // after now, which drops any ticks missed while a cycle overran.
  const auto behind = clock_.now() - next_;
  const auto missed = behind < sys::TimePoint::duration::zero() ? 0 : behind / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace fenlo::daemon
