#pragma once
// The daemon module: certificate rotation (here), and the agent daemon's
// start-up and cycle (run.h) with its logger, ticker and duration texts.
//
// The rotator renews the machine's two TLS certificates in the TLS
// directory, the server pair host.crt/host.key and the client pair
// client.crt/client.key, once they fall inside the renew window: a fresh key
// and request, signed by the provisioning server over mutual TLS, then key
// and certificate replaced on disk. `fenlo rotate` and the daemon's cycle run
// the same pass.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/certs/certs.h"
#include "internal/config/config.h"
#include "internal/provision/api.h"
#include "internal/sys/clock.h"
#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::daemon {

// 30 days: the renew window when none is configured.
inline constexpr std::chrono::nanoseconds DefaultRenewWindow = std::chrono::hours(720);

// What the rotator needs of the provisioning client.
using provisionClient = provision::Signer;

// One certificate's outcome in a pass.
struct CertStatus {
  std::string Path;  // the certificate file, never the key
  std::string Kind;  // "tls-server" or "tls-client"
  // The expiry of the certificate in place after the pass: for a rotated
  // one the new certificate's, otherwise the one read at the start; absent
  // when the file could not be read.
  std::optional<sys::TimePoint> NotAfter;
  bool Rotated = false;
  std::string Reason;
};

struct RotationReport {
  std::vector<CertStatus> Checked;  // server first, then client
};

// Makes a new private key and a request for it (common name, DNS names).
using csrGenerator =
    std::function<sys::Result<certs::GeneratedCSR>(const std::string& commonName, const std::vector<std::string>& dnsNames)>;

// The rotator's fields are read, never rewritten, by a pass; Now and Files
// are required.
struct Rotator {
  const config::Config* Cfg = nullptr;  // only TLSDir is read
  std::shared_ptr<provisionClient> Provisioner;
  // A certificate is due when now + RenewWindow is later than its expiry;
  // exactly 0 means DefaultRenewWindow (a negative window stays as it is).
  std::chrono::nanoseconds RenewWindow{0};
  sys::Clock* Now = nullptr;            // the time that decides what is due
  csrGenerator GenerateCSR;             // empty: certs::GenerateCSR
  sys::FileSystem* Files = nullptr;     // where the pairs are read and replaced

  // One pass over the server and then the client certificate. report gets
  // one line per certificate whatever happens; the error joins the failed
  // passes, each prefixed with its kind ("tls-server: ...").
  sys::Status RotateOnce(const sys::Context& ctx, RotationReport& report);

 private:
  struct passResult {
    CertStatus status;
    sys::Status err;
  };
  // What one pass uses: the fields with their defaults applied.
  struct passSettings {
    std::chrono::nanoseconds window;
    csrGenerator generate;
  };
  passResult rotateServer(const sys::Context& ctx, const passSettings& settings);
  passResult rotateClient(const sys::Context& ctx, const passSettings& settings);
};

// The DNS names of the certificate in the PEM file, in their order.
sys::Result<std::vector<std::string>> readCertSANs(sys::FileSystem& fs, const std::string& path);

}  // namespace fenlo::daemon
