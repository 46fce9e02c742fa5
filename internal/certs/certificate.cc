/*
 * Parses PEM or DER into an OpenSSL object and answers questions from it. Both PEM readers decode
 * the blocks, check the label and hand the bytes to ParseDER, the one place where a Certificate is
 * made. The accessors read the shared object on each call and cache nothing; those for dates go
 * through unixTime, which can fail even though the parse succeeded.
 */
#include "internal/certs/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "internal/certs/enddate.h"
#include "internal/certs/ossl.h"
#include "internal/certs/pem.h"

namespace fenlo::certs {
namespace {

sys::Result<int64_t> unixTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return opensslError("invalid time");
  // Certificate times are UTC, so timegm is needed; mktime would shift them by the machine's time
  // zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

sys::Result<Certificate> Certificate::ParseDER(std::string_view der) {
  if (der.size() > LONG_MAX) return sys::Error("malformed certificate");
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (x509 == nullptr) return opensslError("malformed certificate");
  // The shared pointer takes ownership with X509_free as its deleter, so the object is freed with
  // the last copy.
  return Certificate(std::shared_ptr<X509>(x509, X509_free));
}

sys::Result<Certificate> Certificate::ParsePEM(std::string_view pem) {
  const PEMBlock block = DecodeFirstPEMBlock(pem);
  if (block.type != "CERTIFICATE") return sys::Error("not a valid certificate PEM", ErrNotCertificatePEM);
  return ParseDER(block.bytes);
}

sys::Result<std::vector<Certificate>> Certificate::ParseAllPEM(std::string_view pem) {
  std::vector<Certificate> certs;
  for (const PEMBlock& block : DecodePEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    // One bad certificate fails the whole call, and those already parsed are dropped.
    certs.push_back(TRY(ParseDER(block.bytes)));
  }
  return certs;
}

sys::Result<sys::TimePoint> Certificate::NotAfter() const {
  return ClockTimeFromUnix(TRY(unixTime(X509_get0_notAfter(x509_.get()))));
}

sys::Result<sys::TimePoint> Certificate::NotBefore() const {
  return ClockTimeFromUnix(TRY(unixTime(X509_get0_notBefore(x509_.get()))));
}

sys::Result<int64_t> Certificate::NotAfterUnix() const { return unixTime(X509_get0_notAfter(x509_.get())); }

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const unsigned char* bytes = ASN1_STRING_get0_data(gn->d.dNSName);
    // Built from pointer and length, as an ASN.1 string may hold a zero byte, at which a plain C
    // string would be cut short.
    names.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  GENERAL_NAMES_free(sans);
  ERR_clear_error();  // a certificate without the extension is not a fault
  return names;
}

std::string Certificate::Subject() const { return subjectText(x509_.get()); }

std::string Certificate::PEM() const {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), x509_.get());
  return memContents(out.get());
}

}  // namespace fenlo::certs
