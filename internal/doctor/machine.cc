// What the agent set up on the machine: the fleet's trust anchors in the
// system bundle, the package repository, and the collector.
#include <fmt/format.h>

#include <algorithm>

#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/certs/pem.h"
#include "internal/doctor/checks.h"
#include "internal/repo/repo.h"
#include "internal/sys/path.h"
#include "internal/sys/text.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::doctor {
namespace {

// A CA certificate is a few KiB; the copies are in root's folder, but read
// as anything anyone may have put in place.
constexpr size_t kCopyLimit = 1 << 20;

// What is wrong with the anchor's contents, if anything: it must be the
// fleet's certificate, as the state folder keeps it and the anchor check
// writes it, and nothing else. A file of the right name proves nothing.
std::optional<std::string> contentProblem(const examination& e, const std::string& anchor,
                                          const std::string& copyName) {
  const std::string copyPath = sys::JoinPath(e.cfg->StateDir, copyName);
  sys::Result<std::string> copy = e.host.files.ReadRegularFile(copyPath, kCopyLimit);
  if (!copy) return fmt::format("the fleet's copy {}: {}", copyPath, copy.error().text());
  sys::Result<std::string> expected = certs::CheckTrustAnchor(*copy, e.host.clock.Now());
  if (!expected) return fmt::format("the fleet's copy {}: {}", copyPath, expected.error().text());
  if (sys::TrimSpace(anchor) == sys::TrimSpace(*expected)) return std::nullopt;
  if (sys::Contains(anchor, sys::TrimSpace(*expected))) {
    return fmt::format("holds more than the fleet's certificate in {}", copyPath);
  }
  return fmt::format("is not the fleet's certificate in {}", copyPath);
}

// The anchor's certificate must be in the bundle TLS clients read: an
// anchor that the refresh never took in is trusted by nothing.
Check anchorCheck(const examination& e, const std::string& name, const std::string& copyName,
                  const std::string& hint) {
  const std::string check = "anchor " + name;
  sys::Result<std::string> anchor = certs::ReadTrustAnchor(e.host, name);
  if (!anchor) return fail(check, anchor.error().text(), hint);
  const std::string dir = certs::trustDir(e.host);
  if (anchor->empty()) return fail(check, fmt::format("not installed in {}", dir.empty() ? "the trust store" : dir), hint);
  if (std::optional<std::string> why = contentProblem(e, *anchor, copyName)) {
    return fail(check, fmt::format("{}/{} {}", dir, name, *why), hint);
  }
  const std::string der = certs::DecodeFirstPEMBlock(*anchor).bytes;
  const std::string bundle = certs::SystemBundle(e.host);
  if (bundle.empty()) return fail(check, "no system bundle found", "install ca-certificates");
  sys::Result<std::string> bundled = e.host.files.ReadRegularFile(bundle, size_t{16} << 20);  // every CA of the system
  if (!bundled) return fail(check, bundled.error().text(), "install ca-certificates");
  const std::vector<certs::PEMBlock> blocks = certs::DecodePEMBlocks(*bundled);
  const bool inBundle =
      !der.empty() && std::any_of(blocks.begin(), blocks.end(), [&der](const certs::PEMBlock& b) { return b.bytes == der; });
  if (!inBundle) {
    return fail(check, fmt::format("installed in {} but missing from {}", dir, bundle),
                "refresh the trust store: update-ca-certificates (update-ca-trust on Arch and Fedora)");
  }
  return pass(check, fmt::format("installed in {} and present in {}", dir, bundle));
}

Check repositoryCheck(const examination& e) {
  sys::Result<repo::Configurer::Presence> found = repo::Configurer(e.host).Inspect();
  if (!found) return fail("repository", found.error().text(), "fenlo setup-repo shows what goes wrong");
  switch (found->family) {
    case sys::DistroFamily::kArch:
      if (found->configured) return pass("repository", fmt::format("[{}] declared for pacman", repo::SectionName));
      return fail("repository", fmt::format("pacman has no [{}] section", repo::SectionName), "fenlo setup-repo");
    case sys::DistroFamily::kDebian:
      if (found->configured) return pass("repository", fmt::format("{} with its signing key", repo::AptSourcePath));
      return fail("repository", fmt::format("{} or its key {} is missing", repo::AptSourcePath, repo::AptKeyringPath),
                  "fenlo setup-repo");
    case sys::DistroFamily::kFedora:
    case sys::DistroFamily::kUnknown:
      break;
  }
  return pass("repository", "skipped: neither pacman nor apt-get found");
}

Check collectorCheck(const examination& e) {
  if (e.cfg->TelemetryLevelKindEffective() == config::TelemetryLevel::kOff) {
    return pass("collector", "skipped: telemetry off");
  }
  const std::string unit = std::string(telemetry::UnitName) + ".service";
  return unitCheck(e, "collector", unit,
                   "the daemon's telemetry stage installs and starts it: journalctl -u fenlo-agentd -u " + unit);
}

}  // namespace

std::vector<Check> machineChecks(const examination& e) {
  std::vector<Check> checks;
  if (e.cfg != nullptr) {
    checks.push_back(anchorCheck(e, fleet::RootCAAnchorName, fleet::RootCACopyName,
                                 "enrol again with fenlo join, which installs it"));
    if (e.cfg->TrustEnabledEffective()) {
      checks.push_back(anchorCheck(e, fleet::WebRootCAAnchorName, fleet::WebRootCACopyName,
                                   "the daemon's trust stage installs it in its next cycle"));
    }
  }
  checks.push_back(repositoryCheck(e));
  if (e.cfg != nullptr) checks.push_back(collectorCheck(e));
  return checks;
}

}  // namespace fenlo::doctor
