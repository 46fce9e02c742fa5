#include "internal/daemon/ticker.h"

namespace fenlo::daemon {

Ticker::Ticker(std::chrono::nanoseconds period, sys::Clock& clock)
    : clock_(clock), period_(std::chrono::duration_cast<sys::TimePoint::duration>(period)) {
  next_ = clock_.Now() + period_;
}

bool Ticker::Wait(const sys::Context& ctx) {
  if (!clock_.SleepUntil(ctx, next_)) return false;
  // The tick at next_ is taken; the following one is the first grid point
  // after now, which drops any ticks missed while a cycle overran.
  const auto behind = clock_.Now() - next_;
  const auto missed = behind < sys::TimePoint::duration::zero() ? 0 : behind / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace fenlo::daemon
