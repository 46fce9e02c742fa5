/*
 * Reads one certificate file's end date and weighs it against the given time; a failed read or
 * decode leaves Valid false and NotAfter empty, with File giving the cause.
 */
#include <cmath>

#include "internal/certs/enddate.h"
#include "internal/certs/pem.h"
#include "internal/status/status.h"
#include "internal/sys/timetext.h"

namespace fenlo::status {

CertInfo certInfo(sys::FileSystem& files, sys::TimePoint now, const std::string& path) {
  sys::Result<std::string> pem = files.ReadRegularFile(path, kFileLimit);
  if (!pem) {
    CertInfo none;
    none.File = pem.error().Is(sys::ErrNotExist) ? CertFile::kMissing : CertFile::kUnreadable;
    return none;
  }
  // The first block is read as a certificate whatever its label says.
  sys::Result<int64_t> endSeconds = certs::ReadNotAfter(certs::DecodeFirstPEMBlock(*pem).bytes);
  if (!endSeconds) return {};
  const sys::TimePoint end = certs::ClockTimeFromUnix(*endSeconds);
  CertInfo info;
  info.File = CertFile::kRead;
  info.Valid = now < end;
  const double hours = std::chrono::duration<double, std::ratio<3600>>(end - now).count();
  // Truncates toward zero: 36 hours left gives 1 and 12 hours past gives 0, so only Valid tells
  // whether it has expired.
  info.DaysRemaining = static_cast<int64_t>(std::trunc(hours / 24.0));
  info.NotAfter = sys::FormatRFC3339(end);
  return info;
}

}  // namespace fenlo::status
