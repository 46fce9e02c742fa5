#include "internal/daemon/rotate.h"

#include "internal/certs/certificate.h"
#include "internal/certs/keypair.h"
#include "internal/certs/pairfile.h"
#include "internal/fleet/fleet.h"

namespace fenlo::daemon {
namespace {

constexpr const char* kServerKind = "tls-server";
constexpr const char* kClientKind = "tls-client";

// The pass ends in failure: the outcome and the reason are set together.
void failWith(CertStatus& st, std::string reason) {
  st.Outcome = RotationOutcome::kFailed;
  st.Reason = std::move(reason);
}

}  // namespace

Rotator::Rotator(const config::Config& cfg, std::shared_ptr<provisionClient> provisioner, sys::Clock& clock,
                 sys::FileSystem& files, RotatorOptions options)
    : tlsDir_(cfg.TLSDir),
      pairs_(fleet::KeyPairsIn(cfg.TLSDir)),
      provisioner_(std::move(provisioner)),
      clock_(clock),
      files_(files),
      window_(options.RenewWindow.count() == 0 ? DefaultRenewWindow : options.RenewWindow),
      generateCSR_(options.GenerateCSR ? std::move(options.GenerateCSR) : csrGenerator(certs::GenerateCSR)) {}

sys::Status Rotator::RotateOnce(const sys::Context& ctx, RotationReport& report) const {
  report = RotationReport{};
  // One writer of the pairs at a time: `fenlo rotate` and the daemon, or a
  // re-join, would otherwise rename each other's halves into place.
  sys::Result<std::unique_ptr<sys::FileLock>> lock = certs::LockPairs(files_, tlsDir_);
  if (!lock) return std::move(lock).error();
  std::vector<sys::Error> failures;
  for (auto pass : {&Rotator::rotateServer, &Rotator::rotateClient}) {
    passResult r = (this->*pass)(ctx);
    if (!r.err) failures.push_back(sys::Error::Wrap(r.status.Kind, std::move(r.err).error()));
    report.Checked.push_back(std::move(r.status));
  }
  if (failures.empty()) return sys::Ok();
  return sys::Error::Join(std::move(failures));
}

namespace {

// The due step shared by both passes: fills in the expiry and, when the
// pass ends here (unreadable or not due), the outcome and reason. A pair
// whose key does not belong to its certificate (and cannot be finished from
// an interrupted replacement) is due whatever its expiry: it is useless
// until renewed.
std::optional<sys::Status> checkDue(sys::FileSystem& fs, sys::Clock& clock, CertStatus& st,
                                    std::chrono::nanoseconds window, const std::string& keyPath, bool& mismatched) {
  sys::Result<certs::Expiry> expiry = certs::ExpiringSoon(fs, clock, st.Path, window);
  if (!expiry) {
    failWith(st, "error: " + expiry.error().text());
    return std::move(expiry).error();
  }
  st.NotAfter = expiry->NotAfter;
  if (expiry->Due) return std::nullopt;
  if (sys::Result<certs::KeyPair> pair = certs::LoadPair(fs, st.Path, keyPath);
      !pair && pair.error().Is(certs::ErrKeyMismatch)) {
    mismatched = true;
    return std::nullopt;
  }
  st.Outcome = RotationOutcome::kNotDue;
  st.Reason = "not due";
  return sys::Ok();
}

using signFunc = std::function<sys::Result<provision::SignTLSResponse>(const std::string& csrPEM)>;

// The steps after the due test, shared by both passes: new key and request,
// signing, then key and certificate replaced.
sys::Status renew(sys::FileSystem& fs, CertStatus& st, const std::string& keyPath, bool mismatched,
                  const csrGenerator& generate, const std::string& commonName, const std::vector<std::string>& dnsNames,
                  const signFunc& sign) {
  sys::Result<certs::GeneratedCSR> csr = generate(commonName, dnsNames);
  if (!csr) {
    failWith(st, "error generating CSR: " + csr.error().text());
    return std::move(csr).error();
  }
  sys::Result<provision::SignTLSResponse> issued = sign(csr->CSRPEM);
  if (!issued) {
    failWith(st, "error: " + issued.error().text());
    return std::move(issued).error();
  }
  // Replacing a working pair with a certificate that is not for the new key
  // (an empty or garbled answer) would lock the machine out of the fleet,
  // so such an answer is a failed signing and nothing is written.
  sys::Result<certs::KeyPair> pair = certs::KeyPair::Parse(issued->Cert, csr->KeyPEM);
  if (!pair) {
    sys::Error err = sys::Error::Wrap("signed certificate unusable", std::move(pair).error());
    failWith(st, "error: " + err.text());
    return err;
  }
  if (sys::Status written = certs::WritePair(fs, keyPath, csr->KeyPEM, st.Path, issued->Cert); !written) {
    failWith(st, "error writing files: " + written.error().text());
    return written;
  }
  // From here on the record speaks of the certificate now in place.
  const sys::Result<sys::TimePoint> newEnd = pair->Chain().front().NotAfter();
  st.NotAfter = newEnd ? std::optional<sys::TimePoint>(*newEnd) : std::nullopt;
  st.Outcome = RotationOutcome::kRotated;
  st.Reason = mismatched ? "key did not match certificate" : "within renew window";
  return sys::Ok();
}

}  // namespace

Rotator::passResult Rotator::rotateServer(const sys::Context& ctx) const {
  CertStatus st{pairs_.Server.Cert, kServerKind, std::nullopt, RotationOutcome::kFailed, ""};
  const std::string& keyPath = pairs_.Server.Key;
  bool mismatched = false;
  if (auto done = checkDue(files_, clock_, st, window_, keyPath, mismatched)) return {st, std::move(*done)};
  sys::Result<std::vector<std::string>> sans = readCertSANs(files_, st.Path);
  if (!sans) {
    failWith(st, "error reading SANs: " + sans.error().text());
    return {st, std::move(sans).error()};
  }
  // The renewed certificate keeps the names of the one it replaces.
  const std::string commonName = sans->empty() ? "fenlo-server" : sans->front();
  sys::Status renewed = renew(files_, st, keyPath, mismatched, generateCSR_, commonName, *sans,
                              [&](const std::string& csrPEM) {
                                provision::SignTLSServerRequest req;
                                req.CSR = csrPEM;
                                req.SANs = *sans;
                                return provisioner_->SignTLSServer(ctx, req);
                              });
  return {st, std::move(renewed)};
}

Rotator::passResult Rotator::rotateClient(const sys::Context& ctx) const {
  CertStatus st{pairs_.Client.Cert, kClientKind, std::nullopt, RotationOutcome::kFailed, ""};
  const std::string& keyPath = pairs_.Client.Key;
  bool mismatched = false;
  if (auto done = checkDue(files_, clock_, st, window_, keyPath, mismatched)) return {st, std::move(*done)};
  sys::Status renewed = renew(files_, st, keyPath, mismatched, generateCSR_, "fenlo-client", {},
                              [&](const std::string& csrPEM) {
                                provision::SignTLSClientRequest req;
                                req.CSR = csrPEM;
                                return provisioner_->SignTLSClient(ctx, req);
                              });
  return {st, std::move(renewed)};
}

sys::Result<std::vector<std::string>> readCertSANs(sys::FileSystem& fs, const std::string& path) {
  const std::string pem = TRY(fs.ReadFile(path));
  const certs::Certificate cert = TRY(certs::Certificate::ParsePEM(pem));
  return cert.DNSNames();
}

}  // namespace fenlo::daemon
