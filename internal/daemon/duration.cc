#include "internal/daemon/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace fenlo::daemon {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Units in nanoseconds; longer spellings first so "ms" is not read as "m".
constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as read off the front of a duration text.
struct Number {
  uint64_t whole = 0;
  uint64_t frac = 0;  // the fraction's digits that fit, as an integer
  double scale = 1;   // 10 to the number of digits in frac
  size_t digits = 0;  // digits read on either side of the point
};

// The whole part; false when it alone is already out of range.
bool takeWhole(std::string_view& s, Number& n) {
  while (!s.empty() && isDigit(s.front())) {
    const auto digit = static_cast<uint64_t>(s.front() - '0');
    if (n.whole > kMaxMagnitude / 10 || n.whole * 10 > kMaxMagnitude - digit) return false;
    n.whole = n.whole * 10 + digit;
    s.remove_prefix(1);
    ++n.digits;
  }
  return true;
}

// The fraction after a '.': as many digits as fit are kept, the rest ignored.
void takeFraction(std::string_view& s, Number& n) {
  if (s.empty() || s.front() != '.') return;
  s.remove_prefix(1);
  bool full = false;
  while (!s.empty() && isDigit(s.front())) {
    if (!full && n.frac <= (kMaxMagnitude - 9) / 10) {
      n.frac = n.frac * 10 + static_cast<uint64_t>(s.front() - '0');
      n.scale *= 10;
    } else {
      full = true;
    }
    s.remove_prefix(1);
    ++n.digits;
  }
}

// The unit's length in nanoseconds, or 0 when none of the units is next.
uint64_t takeUnit(std::string_view& s) {
  for (const auto& [name, ns] : kUnits) {
    if (s.starts_with(name)) {
      s.remove_prefix(name.size());
      return ns;
    }
  }
  return 0;
}

// One number and its unit, in nanoseconds.
std::optional<uint64_t> takeTerm(std::string_view& s) {
  Number n;
  if (!takeWhole(s, n)) return std::nullopt;
  takeFraction(s, n);
  if (n.digits == 0) return std::nullopt;
  const uint64_t unit = takeUnit(s);
  if (unit == 0 || n.whole > kMaxMagnitude / unit) return std::nullopt;
  uint64_t value = n.whole * unit;
  if (n.frac > 0) {
    value += static_cast<uint64_t>(static_cast<double>(n.frac) * (static_cast<double>(unit) / n.scale));
    if (value > kMaxMagnitude) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    const std::optional<uint64_t> term = takeTerm(s);
    if (!term || *term > kMaxMagnitude - total) return std::nullopt;
    total += *term;
  }
  if (!negative && total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const int64_t count = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(count);
}

namespace {

sys::Result<std::chrono::nanoseconds> positiveDuration(const char* key, const std::string& text,
                                                       std::chrono::nanoseconds unset) {
  if (text.empty()) return unset;
  const std::optional<std::chrono::nanoseconds> parsed = ParseDuration(text);
  if (!parsed || parsed->count() <= 0) return sys::Error(std::string(key) + ": not a positive duration: " + text);
  return *parsed;
}

}  // namespace

sys::Result<std::chrono::nanoseconds> CyclePeriod(const config::Config& cfg) {
  return positiveDuration("daemon.period", cfg.Daemon.Period, DefaultPeriod);
}

sys::Result<std::chrono::nanoseconds> CycleLimit(const config::Config& cfg) {
  return positiveDuration("daemon.cycle_limit", cfg.Daemon.CycleLimit, DefaultCycleLimit);
}

}  // namespace fenlo::daemon
