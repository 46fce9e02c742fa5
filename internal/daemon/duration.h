#pragma once
// Duration texts such as "720h", "1h30m" or "-1.5s": an optional sign, then
// one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h). There is no day unit. Used for the rotation
// section's renew_before.
#include <chrono>
#include <optional>
#include <string_view>

namespace fenlo::daemon {

// The duration, or nothing when the text does not parse or does not fit in
// a signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace fenlo::daemon
