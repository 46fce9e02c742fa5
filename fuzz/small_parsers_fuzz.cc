// The small parsers of outside input: `ip link show`, /etc/os-release, an
// armoured OpenPGP public key, pacman.conf lines and identity.json. None may
// crash, and each answer must be consistent with its input.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pacmanconf/detail.h"
#include "internal/repo/pgpkey.h"
#include "internal/sys/netif.h"
#include "internal/sys/osrelease.h"
#include "internal/telemetry/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (fenlo::sys::IPLinkShowsUp(in) && in.find("UP") == std::string_view::npos) std::abort();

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

  // An accepted key is a whole armoured block of at most the cap, with one
  // version 4 primary key, user IDs within their bound, not expired at the
  // time given, and a 40-digit fingerprint.
  const fenlo::sys::TimePoint now{std::chrono::seconds(1767225600)};
  fenlo::sys::Result<fenlo::repo::PublicKey> key = fenlo::repo::ParsePublicKey(in, now);
  fenlo::sys::Result<std::string> fpr = fenlo::repo::KeyFingerprint(in, now);
  if (key.has_value() != fpr.has_value()) std::abort();
  if (fpr) {
    if (fpr->size() != 40 || key->version != 4 || in.size() > fenlo::repo::MaxKeyBytes) std::abort();
    if (in.find("-----BEGIN PGP PUBLIC KEY BLOCK-----") == std::string_view::npos) std::abort();
    if (key->expires && *key->expires <= now) std::abort();
  } else if (!fpr.error().Is(fenlo::repo::ErrNotAKey)) {
    std::abort();
  }
  if (fenlo::pacmanconf::detail::hasSection(in, "fenloarch") && in.find("[fenloarch]") == std::string_view::npos) {
    std::abort();
  }

  (void)fenlo::telemetry::decodeIdentity(in);
  return 0;
}
