#include "internal/certs/enddate.h"

#include <chrono>
#include <optional>

namespace fenlo::certs {
namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kUTCTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kVersion = 0xa0;     // [0] EXPLICIT
constexpr uint8_t kIssuerUID = 0x81;   // [1] IMPLICIT
constexpr uint8_t kSubjectUID = 0x82;  // [2] IMPLICIT
constexpr uint8_t kExtensions = 0xa3;  // [3] EXPLICIT

struct Element {
  uint8_t tag = 0;
  std::string_view content;
};

// Takes one element off the front of `in`. Only definite lengths, as DER
// has them; leading zero bytes of a long length are tolerated as OpenSSL
// does.
std::optional<Element> take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<uint8_t>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers: never in a certificate
  const auto first = static_cast<uint8_t>(in[1]);
  size_t at = 2;
  uint64_t length = first;
  if (first & 0x80) {
    const size_t n = first & 0x7f;
    if (n == 0 || in.size() < at + n) return std::nullopt;  // 0x80 is BER's indefinite length
    length = 0;
    for (size_t i = 0; i < n; ++i) {
      if (length >> 56 != 0) return std::nullopt;
      length = length << 8 | static_cast<uint8_t>(in[at + i]);
    }
    at += n;
  }
  if (length > in.size() - at) return std::nullopt;
  Element e{tag, in.substr(at, static_cast<size_t>(length))};
  in.remove_prefix(at + static_cast<size_t>(length));
  return e;
}

std::optional<Element> take(std::string_view& in, uint8_t tag) {
  std::optional<Element> e = take(in);
  return e && e->tag == tag ? e : std::nullopt;
}

// Takes an element with this tag if it is next; false only when that
// element is there but malformed.
bool takeOptional(std::string_view& in, uint8_t tag) {
  if (in.empty() || static_cast<uint8_t>(in[0]) != tag) return true;
  return take(in).has_value();
}

// The notAfter element of a TBSCertificate, checking the fields around it.
std::optional<Element> notAfterOf(std::string_view tbs) {
  if (!takeOptional(tbs, kVersion) || !take(tbs, kInteger) || !take(tbs, kSequence) || !take(tbs, kSequence)) {
    return std::nullopt;
  }
  std::optional<Element> validity = take(tbs, kSequence);
  if (!validity || !take(tbs, kSequence) || !take(tbs, kSequence)) return std::nullopt;
  for (const uint8_t tag : {kIssuerUID, kSubjectUID, kExtensions}) {
    if (!takeOptional(tbs, tag)) return std::nullopt;
  }
  if (!tbs.empty()) return std::nullopt;
  std::string_view times = validity->content;
  std::optional<Element> notBefore = take(times);
  std::optional<Element> notAfter = take(times);
  const auto isTime = [](const std::optional<Element>& e) {
    return e && (e->tag == kUTCTime || e->tag == kGeneralizedTime);
  };
  if (!isTime(notBefore) || !isTime(notAfter) || !times.empty()) return std::nullopt;
  return notAfter;
}

// Two ASCII digits off the front of `s`, within [min, max].
std::optional<int> twoDigits(std::string_view& s, int min, int max) {
  if (s.size() < 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return std::nullopt;
  const int n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// The year: two digits in a UTCTime (1950 to 2049), four in a GeneralizedTime.
std::optional<int> takeYear(std::string_view& s, uint8_t tag) {
  const std::optional<int> hi = twoDigits(s, 0, 99);
  if (!hi) return std::nullopt;
  if (tag == kUTCTime) return *hi < 50 ? 2000 + *hi : 1900 + *hi;
  const std::optional<int> lo = twoDigits(s, 0, 99);
  if (!lo) return std::nullopt;
  return *hi * 100 + *lo;
}

// The optional seconds, with a GeneralizedTime's fraction, which does not
// count; 0 when the zone comes next.
std::optional<int> takeSeconds(std::string_view& s, uint8_t tag) {
  if (s.empty() || s[0] == 'Z' || s[0] == '+' || s[0] == '-') return 0;
  const std::optional<int> ss = twoDigits(s, 0, 59);
  if (!ss) return std::nullopt;
  if (tag == kGeneralizedTime && !s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    const size_t digits = s.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    s.remove_prefix(digits);
  }
  return ss;
}

// What the rest, "Z" or "+hhmm"/"-hhmm", adds to the local time to make it UTC.
std::optional<int64_t> zoneOffset(std::string_view s) {
  if (s == "Z") return 0;
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int64_t sign = s[0] == '+' ? -1 : 1;  // local time ahead of UTC: subtract
  s.remove_prefix(1);
  const std::optional<int> hh = twoDigits(s, 0, 12);
  const std::optional<int> mm = hh ? twoDigits(s, 0, 59) : std::nullopt;
  if (!mm) return std::nullopt;
  return sign * (*hh * 3600 + *mm * 60);
}

// UTCTime "YYMMDDHHMM[SS]" or GeneralizedTime "YYYYMMDDHHMM[SS[.f+]]",
// then "Z" or an offset "+hhmm"/"-hhmm": the forms OpenSSL reads.
std::optional<int64_t> parseTime(const Element& e) {
  std::string_view s = e.content;
  const std::optional<int> year = takeYear(s, e.tag);
  const std::optional<int> month = year ? twoDigits(s, 1, 12) : std::nullopt;
  if (!month) return std::nullopt;
  const std::chrono::year_month ym{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)}};
  const std::chrono::year_month_day_last last{ym / std::chrono::last};
  const auto lastDay = static_cast<int>(static_cast<unsigned>(last.day()));
  const std::optional<int> day = twoDigits(s, 1, lastDay);
  const std::optional<int> hour = day ? twoDigits(s, 0, 23) : std::nullopt;
  const std::optional<int> minute = hour ? twoDigits(s, 0, 59) : std::nullopt;
  const std::optional<int> second = minute ? takeSeconds(s, e.tag) : std::nullopt;
  const std::optional<int64_t> offset = second ? zoneOffset(s) : std::nullopt;
  if (!offset) return std::nullopt;
  const std::chrono::sys_days date{ym / std::chrono::day{static_cast<unsigned>(*day)}};
  const std::chrono::sys_seconds t =
      date + std::chrono::hours{*hour} + std::chrono::minutes{*minute} + std::chrono::seconds{*second + *offset};
  return t.time_since_epoch().count();
}

}  // namespace

sys::Result<int64_t> ReadNotAfter(std::string_view der) {
  const sys::Error malformed("certs: malformed certificate");
  std::optional<Element> cert = take(der, kSequence);
  if (!cert) return malformed;
  std::string_view fields = cert->content;
  std::optional<Element> tbs = take(fields, kSequence);
  if (!tbs || !take(fields, kSequence) || !take(fields, kBitString) || !fields.empty()) return malformed;
  std::optional<Element> notAfter = notAfterOf(tbs->content);
  if (!notAfter) return malformed;
  std::optional<int64_t> seconds = parseTime(*notAfter);
  if (!seconds) return sys::Error("certs: invalid time");
  return *seconds;
}

sys::TimePoint ClockTimeFromUnix(int64_t seconds) {
  using Secs = std::chrono::duration<int64_t>;
  const int64_t maxSecs = std::chrono::duration_cast<Secs>(sys::TimePoint::max().time_since_epoch()).count();
  const int64_t minSecs = std::chrono::duration_cast<Secs>(sys::TimePoint::min().time_since_epoch()).count();
  if (seconds >= maxSecs) return sys::TimePoint::max();
  if (seconds <= minSecs) return sys::TimePoint::min();
  return sys::TimePoint(std::chrono::duration_cast<sys::TimePoint::duration>(Secs(seconds)));
}

}  // namespace fenlo::certs
