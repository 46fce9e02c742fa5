#pragma once
// A cycle clock (the daemon's cycles, the tray's refreshes). Ticks fall on a fixed grid counted from the
// ticker's creation (creation + n * period), so a slow cycle does not push
// later cycles back. By default at most one tick waits while a cycle runs: a
// cycle that outlasts the period is followed at once by the next one, and
// further missed ticks are dropped. Missed::kDropAll drops them all, for a
// refresh whose answer is as good on the next tick.
//
// The ticker owns no thread or timer: Wait sleeps on the context until the
// next grid point, so an idle daemon does not wake between ticks.
#include <chrono>

#include "internal/sys/clock.h"

namespace fenlo::sys {

// What Wait does with the ticks that passed while a cycle ran.
enum class Missed {
  kKeepOne,  // the first is taken at once, the others dropped
  kDropAll,  // all are dropped; the next tick is the next grid point
};

class Ticker {
 public:
  // period must be positive; the clock must outlive the ticker.
  Ticker(std::chrono::nanoseconds period, Clock& clock, Missed missed = Missed::kKeepOne);

  // Blocks until the next tick (true) or the end of the context (false).
  // A tick that is already due is returned at once.
  bool Wait(const Context& ctx);

  // The grid point of the tick Wait returns next; already past when a cycle
  // overran it, and Wait then returns at once.
  [[nodiscard]] TimePoint Next() const { return next_; }

 private:
  Clock& clock_;
  TimePoint::duration period_;
  Missed missed_;
  TimePoint next_;
};

}  // namespace fenlo::sys
