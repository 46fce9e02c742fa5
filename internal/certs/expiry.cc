// ExpiringSoon: is a certificate file inside its renew window?
#include <limits>

#include "internal/certs/certificate.h"
#include "internal/certs/certs.h"

namespace fenlo::certs {

// Reads and parses the file before asking the clock, and fails instead of reporting "not due" when
// the date cannot be determined. Its errors name the path.
sys::Result<Expiry> ExpiringSoon(sys::FileSystem& fs, sys::Clock& clock, const std::string& path,
                                 std::chrono::nanoseconds window) {
  sys::Result<std::string> pem = fs.ReadFile(path);
  if (!pem) return sys::Error::Wrap("certs: reading " + path, std::move(pem).error());
  sys::Result<Certificate> cert = Certificate::ParsePEM(*pem);
  // Tested before the general parse error, so a file without a usable certificate block gets its
  // own message.
  if (!cert && cert.error().Is(ErrNotCertificatePEM)) {
    return sys::Error("certs: " + path + " is not a valid certificate PEM");
  }
  if (!cert) return sys::Error::Wrap("certs: parsing " + path, std::move(cert).error());
  sys::Result<sys::TimePoint> notAfter = cert->NotAfter();
  if (!notAfter) return sys::Error::Wrap("certs: parsing " + path, std::move(notAfter).error());

  // now + window, saturating instead of overflowing for extreme windows.
  using Rep = sys::TimePoint::duration::rep;
  const Rep base = clock.Now().time_since_epoch().count();
  const Rep add = std::chrono::duration_cast<sys::TimePoint::duration>(window).count();
  Rep sum = 0;
  // Addition overflows only when both operands have the same sign, so the sign of `add` tells
  // which end was passed: a huge positive window gives the latest time, a huge negative one the
  // earliest.
  if (__builtin_add_overflow(base, add, &sum)) {
    sum = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  const sys::TimePoint deadline{sys::TimePoint::duration(sum)};
  // Strict comparison: a deadline exactly at the end of validity is not yet due.
  return Expiry{deadline > *notAfter, *notAfter};
}

}  // namespace fenlo::certs
