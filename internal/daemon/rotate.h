#pragma once
// The daemon module: certificate rotation (here), and the agent daemon's
// start-up and cycle (run.h) with its logger, ticker and duration texts.
//
// The rotator renews the machine's two TLS certificates in the TLS
// directory, the server pair and the client pair (fleet::KeyPairsIn), once
// they fall inside the renew window: a fresh key and request, signed by the
// provisioning server over mutual TLS, then key and certificate replaced on
// disk. `fenlo rotate` and the daemon's cycle run the same pass.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/certs/certs.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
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

// How one certificate's pass ended, decided where the pass ends: the
// caller shows and logs a line by it, never by the reason's text.
enum class RotationOutcome {
  kNotDue,   // outside the renew window and usable: left alone
  kRotated,  // a new key and certificate were written
  kFailed,   // a step failed; Reason says which
};

// One certificate's outcome in a pass.
struct CertStatus {
  std::string Path;  // the certificate file, never the key
  std::string Kind;  // "tls-server" or "tls-client"
  // The expiry of the certificate in place after the pass: for a rotated
  // one the new certificate's, otherwise the one read at the start; absent
  // when the file could not be read.
  std::optional<sys::TimePoint> NotAfter;
  // Failed until the pass has decided otherwise: a line never claims a
  // success nobody decided.
  RotationOutcome Outcome = RotationOutcome::kFailed;
  std::string Reason;
};

struct RotationReport {
  std::vector<CertStatus> Checked;  // server first, then client
};

// Makes a new private key and a request for it (common name, DNS names).
using csrGenerator =
    std::function<sys::Result<certs::GeneratedCSR>(const std::string& commonName, const std::vector<std::string>& dnsNames)>;

// What a caller may leave out when it builds a rotator.
struct RotatorOptions {
  // A certificate is due when now + RenewWindow is later than its expiry;
  // exactly 0 means DefaultRenewWindow (a negative window stays as it is).
  std::chrono::nanoseconds RenewWindow{0};
  csrGenerator GenerateCSR;  // empty: certs::GenerateCSR
};

// Everything a pass uses is handed in when the rotator is built, with the
// defaults applied then, and no pass changes it.
class Rotator {
 public:
  // Of the configuration only TLSDir is read, here. The clock decides what
  // is due; the pairs are read and replaced through files, which must
  // outlive the rotator, as must the clock.
  Rotator(const config::Config& cfg, std::shared_ptr<provisionClient> provisioner, sys::Clock& clock,
          sys::FileSystem& files, RotatorOptions options = {});

  // One pass over the server and then the client certificate. report gets
  // one line per certificate whatever happens; the error joins the failed
  // passes, each prefixed with its kind ("tls-server: ...").
  sys::Status RotateOnce(const sys::Context& ctx, RotationReport& report) const;

 private:
  struct passResult {
    CertStatus status;
    sys::Status err;
  };
  passResult rotateServer(const sys::Context& ctx) const;
  passResult rotateClient(const sys::Context& ctx) const;

  std::string tlsDir_;
  fleet::KeyPairPaths pairs_;
  std::shared_ptr<provisionClient> provisioner_;
  sys::Clock& clock_;
  sys::FileSystem& files_;
  std::chrono::nanoseconds window_;
  csrGenerator generateCSR_;
};

// The DNS names of the certificate in the PEM file, in their order.
sys::Result<std::vector<std::string>> readCertSANs(sys::FileSystem& fs, const std::string& path);

}  // namespace fenlo::daemon
