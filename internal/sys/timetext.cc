#include "internal/sys/timetext.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}


}  // namespace

std::string FormatRFC3339(TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // fmt 9 would show a time_point in local time; the broken-down UTC time is shown as it is.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  const auto bad = [s](std::string_view why) {
    return Error("parsing time " + Quote(s) + " as RFC 3339: " + std::string(why));
  };
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("bad layout");
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad("bad digits");
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  long long offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad("bad zone");
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad("bad zone");
    offset = (oh * 3600LL + om * 60LL) * (zone[0] == '-' ? -1 : 1);
  }

  const long long days = std::chrono::sys_days(date).time_since_epoch().count();
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  constexpr long long kGoZero = -62135596800LL;  // 0001-01-01T00:00:00Z
  if (secs == kGoZero && nanos == 0) return TimePoint{};
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 1000000000LL - 1;
  if (secs > kLimit || secs < -kLimit) return bad("out of range");
  return TimePoint(std::chrono::nanoseconds(secs * 1000000000LL + nanos));
}

}  // namespace fenlo::sys
