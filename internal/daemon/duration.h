#pragma once
// Duration texts such as "720h", "1h30m" or "-1.5s": an optional sign, then
// one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h). There is no day unit. Used for the rotation
// section's renew_before and the daemon's period and cycle limit, which are
// read here once for the daemon and `fenlo doctor` alike.
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/config/config.h"
#include "internal/sys/result.h"

namespace fenlo::daemon {

// The duration, or nothing when the text does not parse or does not fit in
// a signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The time between the daemon's cycles unless daemon.period sets it.
inline constexpr std::chrono::nanoseconds DefaultPeriod = std::chrono::hours(6);
// How long one cycle may run before its worker is stopped, unless
// daemon.cycle_limit sets it: far above any healthy cycle (a package
// installation included), far below the period.
inline constexpr std::chrono::nanoseconds DefaultCycleLimit = std::chrono::hours(1);

// The configuration's daemon.period, or DefaultPeriod when unset; an error
// for text that is not a positive duration.
sys::Result<std::chrono::nanoseconds> CyclePeriod(const config::Config& cfg);
// The configuration's daemon.cycle_limit, or DefaultCycleLimit, alike.
sys::Result<std::chrono::nanoseconds> CycleLimit(const config::Config& cfg);

}  // namespace fenlo::daemon
