#pragma once
// A real Nebula bundle for tests and the demo server: an overlay CA and a host
// certificate made by `nebula-cert` from Debian's nebula package, plus a
// configuration that `nebula -test` accepts once the files sit in /etc/nebula.
#include <string>

#include "internal/sys/result.h"

namespace fenlo::testing {

struct NebulaBundleFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Config;
};

// Runs nebula-cert in a temporary directory (removed afterwards). ip is the
// host's overlay address in CIDR form, e.g. "100.64.0.10/10".
sys::Result<NebulaBundleFiles> MakeNebulaBundle(const std::string& hostName, const std::string& ip,
                                                const std::string& iface = "fenlo0");

}  // namespace fenlo::testing
