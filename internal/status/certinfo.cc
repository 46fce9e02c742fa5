#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <ctime>
#include <memory>

#include "internal/status/status.h"

namespace fenlo::status {
namespace {

struct OpenSSLFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};

// The first PEM block's bytes parsed as a certificate, whatever its label.
std::unique_ptr<X509, OpenSSLFree> firstCertificate(const std::string& pem) {
  std::unique_ptr<BIO, OpenSSLFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return nullptr;
  std::unique_ptr<char, OpenSSLFree> nameOwner(name);
  std::unique_ptr<char, OpenSSLFree> headerOwner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> dataOwner(data);
  const unsigned char* cursor = data;
  std::unique_ptr<X509, OpenSSLFree> cert(d2i_X509(nullptr, &cursor, len));
  return cert;
}

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

CertInfo certInfo(const Probes& probes, const std::string& path) {
  sys::Result<std::string> pem = probes.readFile(path);
  if (!pem) return {};
  auto cert = firstCertificate(*pem);
  if (!cert) return {};
  std::tm notAfterTm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfterTm) != 1) return {};
  const std::time_t notAfter = timegm(&notAfterTm);
  const auto now = probes.now();
  const auto end = std::chrono::system_clock::from_time_t(notAfter);
  CertInfo info;
  info.Valid = now < end;
  const double hours = std::chrono::duration<double, std::ratio<3600>>(end - now).count();
  info.DaysRemaining = static_cast<int64_t>(std::trunc(hours / 24.0));
  info.NotAfter = rfc3339(notAfter);
  return info;
}

}  // namespace fenlo::status
