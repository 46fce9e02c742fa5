// Trust anchors: the fleet CAs as files in the system trust store's anchor
// directory, refreshed with the distribution's tool.
#include "internal/certs/certs.h"
#include "internal/certs/pem.h"
#include "internal/sys/text.h"

namespace fenlo::certs {
namespace {

// Anchor directories in order of preference: the p11-kit layout of Arch and
// Fedora, then Debian's.
constexpr const char* kAnchorDirs[] = {
    "/etc/ca-certificates/trust-source/anchors",
    "/usr/local/share/ca-certificates",
};

constexpr const char* kRefreshTools[] = {"update-ca-trust", "update-ca-certificates"};

// A trial run's redirected anchor directory, or "".
std::string testTrustDir(const sys::Host& host) { return host.env.Value("FENLO_TEST_TRUST_DIR"); }

}  // namespace

std::string trustDir(const sys::Host& host) {
  if (std::string dir = testTrustDir(host); !dir.empty()) return dir;
  for (const char* dir : kAnchorDirs) {
    if (host.files.Exists(dir)) return dir;
  }
  return "";
}

sys::Status validateCertPEM(std::string_view pem) {
  const PEMBlock block = decodeFirstPEMBlock(pem);
  if (block.type.empty()) return sys::Error("certs: expected certificate PEM block, got no valid PEM");
  if (block.type != "CERTIFICATE") return sys::Error("certs: expected CERTIFICATE block, got " + sys::Quote(block.type));
  return sys::Ok();
}

sys::Status InstallTrustAnchorNamed(const sys::Context& ctx, const sys::Host& host, const std::string& name,
                                    std::string_view pem) {
  TRY(validateCertPEM(pem));
  const std::string dir = trustDir(host);
  if (dir.empty()) return sys::Error("certs: no known trust anchor directory");
  TRY(host.files.AtomicReplace(sys::JoinPath(dir, name), pem, 0644).wrap_error("certs: writing trust anchor"));
  return RefreshTrustStore(ctx, host);
}

sys::Result<bool> RemoveTrustAnchorNamed(const sys::Host& host, const std::string& name) {
  const std::string dir = trustDir(host);
  if (dir.empty()) return false;
  const std::string path = sys::JoinPath(dir, name);
  if (!host.files.Exists(path)) return false;
  TRY(host.files.Remove(path).wrap_error("certs: removing trust anchor"));
  return true;
}

sys::Status RefreshTrustStore(const sys::Context& ctx, const sys::Host& host) {
  if (!testTrustDir(host).empty()) return sys::Ok();
  for (const char* tool : kRefreshTools) {
    if (!host.runner.LookPath(tool)) continue;
    // A refresh cut short leaves the system bundle half rebuilt: once
    // started, it runs to its end whatever the caller's context says.
    return host.runner.Run(ctx.WithoutCancel(), sys::Command{tool, {}}, sys::Capture::kNone).status;
  }
  return sys::Ok();
}

sys::Result<std::string> ReadTrustAnchor(const sys::Host& host, const std::string& name) {
  const std::string dir = trustDir(host);
  if (dir.empty()) return std::string();
  sys::Result<std::string> data = host.files.ReadFile(sys::JoinPath(dir, name));
  if (!data && data.error().Is(sys::ErrNotExist)) return std::string();
  return data;
}

}  // namespace fenlo::certs
