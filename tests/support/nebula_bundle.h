#pragma once
// Real Nebula bundles for tests and the demo server: one overlay CA made by
// `nebula-cert` from Debian's nebula package, host certificates it signs,
// and a configuration that `nebula -test` accepts once the files sit in
// /etc/nebula.
#include <string>

#include "internal/sys/result.h"

namespace fenlo::testing {

struct NebulaCA {
  std::string Cert;
  std::string Key;
};

struct NebulaBundleFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Config;
};

// Where the bundle's configuration finds the mesh: the lighthouse's overlay
// address is 100.64.0.1, reached at lighthouse (underlay "ADDRESS:PORT").
struct NebulaMesh {
  std::string iface = "fenlo0";
  std::string lighthouse = "127.0.0.1:4242";
};

sys::Result<NebulaCA> MakeNebulaCA();

// Signs a host certificate for hostName with ca; ip is the host's overlay
// address in CIDR form, e.g. "100.64.0.10/10". Runs nebula-cert in a
// temporary directory, removed afterwards.
sys::Result<NebulaBundleFiles> SignNebulaHost(const NebulaCA& ca, const std::string& hostName, const std::string& ip,
                                              const NebulaMesh& mesh = {});

}  // namespace fenlo::testing
