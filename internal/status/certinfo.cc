#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "internal/certs/enddate.h"
#include "internal/certs/pem.h"
#include "internal/status/status.h"

namespace fenlo::status {
namespace {

// fmt 9 would show a time_point in local time; the broken-down UTC time is shown as it is.
std::string rfc3339(std::time_t t) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t)); }

}  // namespace

CertInfo certInfo(sys::FileSystem& files, sys::TimePoint now, const std::string& path) {
  sys::Result<std::string> pem = files.ReadFile(path);
  if (!pem) return {};
  // The first block is read as a certificate whatever its label says.
  sys::Result<int64_t> endSeconds = certs::ReadNotAfter(certs::decodeFirstPEMBlock(*pem).bytes);
  if (!endSeconds) return {};
  const sys::TimePoint end = certs::ClockTimeFromUnix(*endSeconds);
  CertInfo info;
  info.Valid = now < end;
  const double hours = std::chrono::duration<double, std::ratio<3600>>(end - now).count();
  info.DaysRemaining = static_cast<int64_t>(std::trunc(hours / 24.0));
  info.NotAfter = rfc3339(static_cast<std::time_t>(*endSeconds));
  return info;
}

}  // namespace fenlo::status
