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
    // Whole part; overflow of the whole part alone is already out of range.
    uint64_t whole = 0;
    size_t wholeDigits = 0;
    while (!s.empty() && isDigit(s.front())) {
      const auto digit = static_cast<uint64_t>(s.front() - '0');
      if (whole > kMaxMagnitude / 10 || whole * 10 > kMaxMagnitude - digit) return std::nullopt;
      whole = whole * 10 + digit;
      s.remove_prefix(1);
      ++wholeDigits;
    }
    // Fraction: keep as many digits as fit, ignore the rest.
    uint64_t frac = 0;
    double scale = 1;
    size_t fracDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && isDigit(s.front())) {
        if (!overflow && frac <= (kMaxMagnitude - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s.front() - '0');
          scale *= 10;
        } else {
          overflow = true;
        }
        s.remove_prefix(1);
        ++fracDigits;
      }
    }
    if (wholeDigits == 0 && fracDigits == 0) return std::nullopt;
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (s.substr(0, name.size()) == name) {
        unit = ns;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    uint64_t value = whole * unit;
    if (frac > 0) {
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return std::nullopt;
    }
    if (value > kMaxMagnitude - total) return std::nullopt;
    total += value;
  }
  if (!negative && total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const int64_t count = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(count);
}

}  // namespace fenlo::daemon
