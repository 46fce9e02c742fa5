// Trust anchors: the fleet CAs as files in the system trust store's anchor
// directory, refreshed with the distribution's tool.
#include <cstdlib>

#include "internal/certs/certs.h"
#include "internal/certs/pem.h"
#include "internal/sys/text.h"

namespace fenlo::certs {
namespace {

constexpr const char* kTestTrustDirEnv = "FENLO_TEST_TRUST_DIR";

// Anchor directories in order of preference: the p11-kit layout of Arch and
// Fedora, then Debian's.
constexpr const char* kAnchorDirs[] = {
    "/etc/ca-certificates/trust-source/anchors",
    "/usr/local/share/ca-certificates",
};

constexpr const char* kRefreshTools[] = {"update-ca-trust", "update-ca-certificates"};

std::string testTrustDir() {
  const char* dir = std::getenv(kTestTrustDirEnv);
  return dir != nullptr ? dir : "";
}

}  // namespace

std::string trustDir(sys::FileSystem& fs) {
  if (std::string dir = testTrustDir(); !dir.empty()) return dir;
  for (const char* dir : kAnchorDirs) {
    if (fs.Exists(dir)) return dir;
  }
  return "";
}

sys::Status validateCertPEM(std::string_view pem) {
  const PEMBlock block = decodeFirstPEMBlock(pem);
  if (block.type.empty()) return sys::Error("certs: expected certificate PEM block, got no valid PEM");
  if (block.type != "CERTIFICATE") return sys::Error("certs: expected CERTIFICATE block, got " + sys::Quote(block.type));
  return sys::Ok();
}

sys::Status InstallTrustAnchorNamed(sys::FileSystem& fs, sys::Runner& runner, const std::string& name,
                                    std::string_view pem) {
  TRY(validateCertPEM(pem));
  const std::string dir = trustDir(fs);
  if (dir.empty()) return sys::Error("certs: no known trust anchor directory");
  TRY(fs.AtomicReplace(sys::JoinPath(dir, name), pem, 0644, sys::Durability::kSync).wrap_error("certs: writing trust anchor"));
  if (!testTrustDir().empty()) return sys::Ok();
  for (const char* tool : kRefreshTools) {
    if (!runner.LookPath(tool)) continue;
    // Not bound to any caller's context: a started refresh runs to its end.
    return runner.Run(sys::Context::Background(), sys::Command{tool, {}}, sys::Capture::kNone).status;
  }
  return sys::Ok();
}

sys::Result<std::string> ReadTrustAnchor(sys::FileSystem& fs, const std::string& name) {
  const std::string dir = trustDir(fs);
  if (dir.empty()) return std::string();
  sys::Result<std::string> data = fs.ReadFile(sys::JoinPath(dir, name));
  if (!data && data.error().Is(sys::ErrNotExist)) return std::string();
  return data;
}

}  // namespace fenlo::certs
