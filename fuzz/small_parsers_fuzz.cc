// The small parsers of host tools' output: `ip link show`, /etc/os-release,
// gpg's colon listing and identity.json. None may crash, and each answer
// must be consistent with its input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/repo/repo.h"
#include "internal/status/status.h"
#include "internal/sys/osrelease.h"
#include "internal/telemetry/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (fenlo::status::linkIsUp(in) && in.find("UP") == std::string_view::npos) std::abort();

  // Values never span lines, ID_LIKE words hold no blank, and the family
  // answer follows from ID or one of the words.
  const fenlo::sys::OSRelease release = fenlo::sys::ParseOSRelease(in);
  if (release.ID.find('\n') != std::string::npos) std::abort();
  for (const std::string& like : release.IDLike) {
    if (like.empty() || like.find_first_of(" \n") != std::string::npos) std::abort();
  }
  const fenlo::sys::DistroFamily family = fenlo::sys::FamilyOf(release);
  const fenlo::sys::DistroFamily byID = fenlo::sys::FamilyOf({release.ID, {}});
  if (byID != fenlo::sys::DistroFamily::kUnknown && family != byID) std::abort();

  fenlo::sys::Result<std::string> fpr = fenlo::repo::fingerprintFromColons(in);
  if (fpr && (fpr->empty() || fpr->find(':') != std::string::npos || in.find("fpr:") == std::string_view::npos)) {
    std::abort();
  }

  (void)fenlo::telemetry::decodeIdentity(in);
  return 0;
}
