#include "internal/sys/ticker.h"

namespace fenlo::sys {

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock, Missed missed)
    : clock_(clock), period_(std::chrono::duration_cast<TimePoint::duration>(period)), missed_(missed) {
  next_ = clock_.Now() + period_;
}

bool Ticker::Wait(const Context& ctx) {
  if (missed_ == Missed::kDropAll) {
    // Grid points before now have passed; one that is now is still due.
    const auto behind = clock_.Now() - next_;
    if (behind > TimePoint::duration::zero()) next_ += period_ * ((behind + period_ - TimePoint::duration(1)) / period_);
  }
  if (!clock_.SleepUntil(ctx, next_)) return false;
  // The tick at next_ is taken; the following one is the first grid point
  // after now, which drops any ticks missed while a cycle overran.
  const auto behind = clock_.Now() - next_;
  const auto missed = behind < TimePoint::duration::zero() ? 0 : behind / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace fenlo::sys
