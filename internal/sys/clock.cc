/*
 * Reads the system's wall clock and turns a target time into a relative wait on the context.
 */
#include "internal/sys/clock.h"

namespace fenlo::sys {

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

bool RealClock::SleepUntil(const Context& ctx, TimePoint until) { return ctx.SleepFor(until - Now()); }

}  // namespace fenlo::sys
