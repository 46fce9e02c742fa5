#pragma once
// Clock: the one seam for the time of day and for waiting until a time.
//
// Modules that compare certificate dates or wait between cycles take a
// Clock, so tests can set the time and jump over waits instead of sleeping.
#include "internal/sys/context.h"

namespace fenlo::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps until `until` or until the context ends; true when the time came.
  // The time left is read once and waited for on the monotonic clock, so a
  // step of the time of day during the sleep neither ends it nor stretches it.
  virtual bool SleepUntil(const Context& ctx, TimePoint until) = 0;
};

// The system's wall clock; waits end early when the context ends.
class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  bool SleepUntil(const Context& ctx, TimePoint until) override;
};

}  // namespace fenlo::sys
