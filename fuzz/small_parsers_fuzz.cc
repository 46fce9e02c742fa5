// The small parsers of host tools' output: `ip link show`, /etc/os-release,
// gpg's colon listing and identity.json. None may crash, and each answer
// must be consistent with its input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/repo/repo.h"
#include "internal/status/status.h"
#include "internal/telemetry/identity.h"
#include "internal/telemetry/reconcile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (fenlo::status::linkIsUp(in) && in.find("UP") == std::string_view::npos) std::abort();

  const std::string id = fenlo::telemetry::parseOSReleaseID(in);
  if (!id.empty() && (id.front() == '"' || id.back() == '"' || id.find('\n') != std::string::npos)) std::abort();

  fenlo::sys::Result<std::string> fpr = fenlo::repo::fingerprintFromColons(in);
  if (fpr && (fpr->empty() || fpr->find(':') != std::string::npos || in.find("fpr:") == std::string_view::npos)) {
    std::abort();
  }

  (void)fenlo::telemetry::decodeIdentity(in);
  return 0;
}
