/*
 * Turns points in time into fixed text forms and reads RFC 3339 back. The three UTC writers share
 * one breakdown into calendar fields and differ only in what they print; the local writer leaves
 * the zone rules to libc. The parser checks layout, digits, ranges, fraction and zone in that
 * order, then computes Unix seconds and returns the first failure as an error quoting the input.
 * Nothing here keeps state between calls.
 */
#include "internal/sys/timetext.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

// Reads exactly n decimal digits at pos. Returns -1 when the text ends early or holds anything
// else, a sign or space included, so callers must test for a negative result before using it.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A point in time broken down in UTC, to the whole second (rounded down, so
// a time before 1970 keeps its date), and the nanoseconds past that second.
struct utcFields {
  int year;
  unsigned month, day;
  long long hour, minute, second;
  long long nanos;
};

utcFields utcFieldsOf(TimePoint t) {
  // In seconds and days, never back in nanoseconds: the clock's first
  // second (in 1677) does not fit there whole.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{std::chrono::sys_days(days)};
  const long long ofDay = (seconds - days).count();
  // The remainder takes the sign of the count, so it is moved up to match the floored second: one
  // nanosecond before 1970 gives -1, then 999999999, beside 23:59:59.
  long long nanos = t.time_since_epoch().count() % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          ofDay / 3600, ofDay / 60 % 60, ofDay % 60, nanos};
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  const utcFields f = utcFieldsOf(t);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", f.year, f.month, f.day, f.hour, f.minute,
                f.second);
  return text;
}

std::string FormatUTCDate(TimePoint t) {
  const utcFields f = utcFieldsOf(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", f.year, f.month, f.day);
  return text;
}

std::string FormatUTCDateTime(TimePoint t) {
  const utcFields f = utcFieldsOf(t);
  char text[80];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", f.year, f.month, f.day, f.hour,
                        f.minute, f.second);
  if (f.nanos != 0) {
    // Nine padded digits, then trailing zeros cut: 500000000 becomes ".5". The loop stops before
    // the point because a nonzero fraction has a nonzero digit.
    n += std::snprintf(text + n, sizeof text - n, ".%09lld", f.nanos);
    while (text[n - 1] == '0') --n;
  }
  return std::string(text, n) + " +0000 UTC";
}

std::string FormatLocalDateTime(TimePoint t) {
  // Floored, not truncated, so half a second before 1970 belongs to second -1 rather than 0.
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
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
    // Worth of the first fraction digit in nanoseconds; it reaches 0 after nine digits, so later
    // ones add nothing.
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
  // Local time minus offset is UTC: 01:30:00+01:30 becomes 00:00:00Z.
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  constexpr long long kGoZero = -62135596800LL;  // 0001-01-01T00:00:00Z
  // Tested before the range check, which would refuse year 1.
  if (secs == kGoZero && nanos == 0) return TimePoint{};
  // One second inside the 64-bit range, so adding the fraction cannot overflow; the clock's
  // outermost partial seconds are therefore refused.
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 1000000000LL - 1;
  if (secs > kLimit || secs < -kLimit) return bad("out of range");
  return TimePoint(std::chrono::nanoseconds(secs * 1000000000LL + nanos));
}

}  // namespace fenlo::sys
