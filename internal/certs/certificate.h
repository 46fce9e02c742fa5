#pragma once
// Certificate: the reader of X.509 certificates. Every module that looks
// inside a certificate (expiry, names, the key pair, the HTTP client's extra
// roots) parses it here; status, which needs only the end of validity and
// must not load OpenSSL, uses ReadNotAfter (enddate.h) instead.
//
// Copies share the parsed object, which is never changed after parsing.
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/error.h"
#include "internal/sys/result.h"

namespace fenlo::certs {

// The first PEM block is missing or is not labelled "CERTIFICATE".
inline const sys::ErrorKind ErrNotCertificatePEM{"not a valid certificate PEM"};

class Certificate {
 public:
  // DER bytes; the error names OpenSSL's reason, or "malformed certificate".
  static sys::Result<Certificate> ParseDER(std::string_view der);
  // The first PEM block, which must be a "CERTIFICATE"; later blocks are not
  // looked at. Fails with "not a valid certificate PEM"
  // (ErrNotCertificatePEM) or with the DER error.
  static sys::Result<Certificate> ParsePEM(std::string_view pem);
  // Every "CERTIFICATE" block in order; blocks with other labels are skipped
  // and the first one that does not parse is the error.
  static sys::Result<std::vector<Certificate>> ParseAllPEM(std::string_view pem);

  // The end of validity. Times beyond the clock's range (years before 1678
  // or after 2262) are clamped to its ends, so a certificate valid "forever"
  // compares as later than any deadline.
  [[nodiscard]] sys::Result<sys::TimePoint> NotAfter() const;
  // The start of validity, clamped the same way.
  [[nodiscard]] sys::Result<sys::TimePoint> NotBefore() const;
  // The end of validity in whole seconds since the epoch, not clamped: for
  // printing dates beyond the clock's range as they stand.
  [[nodiscard]] sys::Result<int64_t> NotAfterUnix() const;
  // The DNS names of the subject alternative names, in their order.
  [[nodiscard]] std::vector<std::string> DNSNames() const;
  // The subject in RFC 2253 form ("CN=host,O=org").
  [[nodiscard]] std::string Subject() const;
  // One "CERTIFICATE" PEM block.
  [[nodiscard]] std::string PEM() const;
  // The parsed object, for TLS code; owned by this certificate.
  [[nodiscard]] X509* X509Object() const { return x509_.get(); }

 private:
  explicit Certificate(std::shared_ptr<X509> x509) : x509_(std::move(x509)) {}
  std::shared_ptr<X509> x509_;
};

}  // namespace fenlo::certs
