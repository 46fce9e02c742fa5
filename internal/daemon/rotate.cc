#include "internal/daemon/rotate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/certs/keypair.h"
#include "internal/sys/files.h"

namespace fenlo::daemon {
namespace {

constexpr const char* kServerKind = "tls-server";
constexpr const char* kClientKind = "tls-client";

// dir joined with a file name; an empty directory leaves a relative name.
std::string tlsFile(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : sys::JoinPath(dir, name);
}

template <typename T, void (*F)(T*)>
struct freeWith {
  void operator()(T* p) const { F(p); }
};
void freeOpenSSL(char* p) { OPENSSL_free(p); }
void freeOpenSSLBytes(unsigned char* p) { OPENSSL_free(p); }

sys::Error openSSLError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return sys::Error(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return sys::Error(std::string(what) + ": " + buf);
}

}  // namespace

sys::Status Rotator::RotateOnce(const sys::Context& ctx, RotationReport& report) {
  if (!Now) Now = [] { return std::chrono::system_clock::now(); };
  if (RenewWindow.count() == 0) RenewWindow = DefaultRenewWindow;
  if (!GenerateCSR) GenerateCSR = certs::GenerateCSR;
  report = RotationReport{};
  std::vector<sys::Error> failures;
  for (passResult (Rotator::*pass)(const sys::Context&) : {&Rotator::rotateServer, &Rotator::rotateClient}) {
    passResult r = (this->*pass)(ctx);
    if (!r.err) failures.push_back(sys::Error::Wrap(r.status.Kind, std::move(r.err).error()));
    report.Checked.push_back(std::move(r.status));
  }
  if (failures.empty()) return sys::Ok();
  return sys::Error::Join(std::move(failures));
}

namespace {

// The expiry step shared by both passes: fills in the expiry and, when the
// pass ends here (unreadable or not due), the reason.
// TRANSITIONAL: the rotator's time as a clock until the rotator takes one.
struct fixedClock final : sys::Clock {
  explicit fixedClock(sys::TimePoint t) : now(t) {}
  sys::TimePoint Now() override { return now; }
  bool SleepUntil(const sys::Context&, sys::TimePoint) override { return false; }
  sys::TimePoint now;
};

std::optional<sys::Status> checkExpiry(CertStatus& st, std::chrono::nanoseconds window, sys::TimePoint now) {
  sys::RealFileSystem realFS;
  fixedClock clock(now);
  sys::Result<certs::Expiry> expiry = certs::ExpiringSoon(realFS, clock, st.Path, window);
  if (!expiry) {
    st.Reason = "error: " + expiry.error().text();
    return std::move(expiry).error();
  }
  st.NotAfter = expiry->NotAfter;
  if (expiry->Due) return std::nullopt;
  st.Reason = "not due";
  return sys::Ok();
}

using signFunc = std::function<sys::Result<provision::SignTLSResponse>(const std::string& csrPEM)>;

// The steps after the due test, shared by both passes: new key and request,
// signing, then key and certificate replaced.
sys::Status renew(CertStatus& st, const std::string& keyPath, const csrGenerator& generate,
                  const std::string& commonName, const std::vector<std::string>& dnsNames, const signFunc& sign) {
  sys::Result<certs::GeneratedCSR> csr = generate(commonName, dnsNames);
  if (!csr) {
    st.Reason = "error generating CSR: " + csr.error().text();
    return std::move(csr).error();
  }
  sys::Result<provision::SignTLSResponse> issued = sign(csr->CSRPEM);
  if (!issued) {
    st.Reason = "error: " + issued.error().text();
    return std::move(issued).error();
  }
  // Replacing a working pair with a certificate that is not for the new key
  // (an empty or garbled answer) would lock the machine out of the fleet,
  // so such an answer is a failed signing and nothing is written.
  if (sys::Result<certs::KeyPair> pair = certs::KeyPair::Parse(issued->Cert, csr->KeyPEM); !pair) {
    sys::Error err = sys::Error::Wrap("signed certificate unusable", std::move(pair).error());
    st.Reason = "error: " + err.text();
    return err;
  }
  if (sys::Status written = atomicWriteKeyAndCert(keyPath, csr->KeyPEM, st.Path, issued->Cert); !written) {
    st.Reason = "error writing files: " + written.error().text();
    return written;
  }
  st.Rotated = true;
  st.Reason = "within renew window";
  return sys::Ok();
}

}  // namespace

Rotator::passResult Rotator::rotateServer(const sys::Context& ctx) {
  CertStatus st{tlsFile(Cfg->TLSDir, "host.crt"), kServerKind, std::nullopt, false, ""};
  if (std::optional<sys::Status> done = checkExpiry(st, RenewWindow, Now())) return {st, std::move(*done)};
  sys::Result<std::vector<std::string>> sans = readCertSANs(st.Path);
  if (!sans) {
    st.Reason = "error reading SANs: " + sans.error().text();
    return {st, std::move(sans).error()};
  }
  // The renewed certificate keeps the names of the one it replaces.
  const std::string commonName = sans->empty() ? "fenlo-server" : sans->front();
  sys::Status renewed = renew(st, tlsFile(Cfg->TLSDir, "host.key"), GenerateCSR, commonName, *sans,
                              [&](const std::string& csrPEM) {
                                provision::SignTLSServerRequest req;
                                req.CSR = csrPEM;
                                req.SANs = *sans;
                                return Provisioner->SignTLSServer(ctx, req);
                              });
  return {st, std::move(renewed)};
}

Rotator::passResult Rotator::rotateClient(const sys::Context& ctx) {
  CertStatus st{tlsFile(Cfg->TLSDir, "client.crt"), kClientKind, std::nullopt, false, ""};
  if (std::optional<sys::Status> done = checkExpiry(st, RenewWindow, Now())) return {st, std::move(*done)};
  sys::Status renewed = renew(st, tlsFile(Cfg->TLSDir, "client.key"), GenerateCSR, "fenlo-client", {},
                              [&](const std::string& csrPEM) {
                                provision::SignTLSClientRequest req;
                                req.CSR = csrPEM;
                                return Provisioner->SignTLSClient(ctx, req);
                              });
  return {st, std::move(renewed)};
}

sys::Result<std::vector<std::string>> readCertSANs(const std::string& path) {
  const std::string pem = TRY(sys::ReadFile(path));
  std::unique_ptr<BIO, freeWith<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openSSLError("reading PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool decoded = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  ERR_clear_error();  // "no start line" is an answer here, not a fault
  std::unique_ptr<char, freeWith<char, freeOpenSSL>> nameOwner(name);
  std::unique_ptr<char, freeWith<char, freeOpenSSL>> headerOwner(header);
  std::unique_ptr<unsigned char, freeWith<unsigned char, freeOpenSSLBytes>> dataOwner(data);
  if (!decoded || std::string_view(name) != "CERTIFICATE") return sys::Error("not a valid certificate PEM");
  const unsigned char* cursor = data;
  std::unique_ptr<X509, freeWith<X509, X509_free>> cert(d2i_X509(nullptr, &cursor, len));
  if (!cert) return openSSLError("x509: malformed certificate");
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const unsigned char* bytes = ASN1_STRING_get0_data(gn->d.dNSName);
    names.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

sys::Status atomicWriteKeyAndCert(const std::string& keyPath, std::string_view keyPEM, const std::string& certPath,
                                  std::string_view certPEM) {
  TRY(sys::MkdirAll(sys::Dir(keyPath)));
  TRY(sys::AtomicReplace(keyPath, keyPEM, 0600));
  return sys::AtomicReplace(certPath, certPEM, 0644);
}

}  // namespace fenlo::daemon
