// ExpiringSoon: is a certificate file inside its renew window?
#include <openssl/asn1.h>

#include <ctime>
#include <limits>

#include "internal/certs/certs.h"
#include "internal/certs/ossl.h"
#include "internal/certs/pem.h"
#include "internal/sys/files.h"

namespace fenlo::certs {
namespace {

// A certificate time as a clock time. Times beyond the clock's range (years
// before 1678 or after 2262) are clamped to its ends, so a certificate valid
// "forever" compares as later than any deadline.
sys::Result<sys::Clock::time_point> clockTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return opensslError("invalid time");
  const long long secs = timegm(&tm);
  using Secs = std::chrono::duration<long long>;
  const long long maxSecs = std::chrono::duration_cast<Secs>(sys::Clock::time_point::max().time_since_epoch()).count();
  const long long minSecs = std::chrono::duration_cast<Secs>(sys::Clock::time_point::min().time_since_epoch()).count();
  if (secs >= maxSecs) return sys::Clock::time_point::max();
  if (secs <= minSecs) return sys::Clock::time_point::min();
  return sys::Clock::time_point(std::chrono::duration_cast<sys::Clock::duration>(Secs(secs)));
}

}  // namespace

sys::Result<Expiry> ExpiringSoon(const std::string& path, std::chrono::nanoseconds window) {
  return ExpiringSoon(path, window, sys::Clock::now());
}

sys::Result<Expiry> ExpiringSoon(const std::string& path, std::chrono::nanoseconds window,
                                 sys::Clock::time_point now) {
  sys::Result<std::string> pem = sys::ReadFile(path);
  if (!pem) return sys::Error::Wrap("certs: reading " + path, std::move(pem).error());
  const PEMBlock block = decodeFirstPEMBlock(*pem);
  if (block.type != "CERTIFICATE") return sys::Error("certs: " + path + " is not a valid certificate PEM");
  const auto* cursor = reinterpret_cast<const unsigned char*>(block.bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(block.bytes.size())));
  if (!cert) return sys::Error::Wrap("certs: parsing " + path, opensslError("malformed certificate"));
  sys::Result<sys::Clock::time_point> notAfter = clockTime(X509_get0_notAfter(cert.get()));
  if (!notAfter) return sys::Error::Wrap("certs: parsing " + path, std::move(notAfter).error());

  // now + window, saturating instead of overflowing for extreme windows.
  using Rep = sys::Clock::duration::rep;
  const Rep base = now.time_since_epoch().count();
  const Rep add = std::chrono::duration_cast<sys::Clock::duration>(window).count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, add, &sum)) {
    sum = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  const sys::Clock::time_point deadline{sys::Clock::duration(sum)};
  return Expiry{deadline > *notAfter, *notAfter};
}

}  // namespace fenlo::certs
