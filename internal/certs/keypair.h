#pragma once
// KeyPair: a parsed certificate chain with the private key that belongs to
// its first certificate, as presented in mutual TLS. Loading fails when the
// key does not match the certificate, so a pair that exists is usable.
//
// Copies share the parsed objects, which are never changed after loading.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/certs/certificate.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::certs {

// A key and a certificate that both parse but do not belong together.
inline const sys::ErrorKind ErrKeyMismatch{"private key does not match certificate"};

class KeyPair {
 public:
  // certPEM: every "CERTIFICATE" block, leaf first; keyPEM: the first block
  // whose type is "PRIVATE KEY" or ends in " PRIVATE KEY".
  static sys::Result<KeyPair> Parse(std::string_view certPEM, std::string_view keyPEM);
  // Parse on the contents of the two files; read errors come back unchanged.
  static sys::Result<KeyPair> Load(sys::FileSystem& fs, const std::string& certFile, const std::string& keyFile);

  [[nodiscard]] X509* Leaf() const;
  // Leaf first.
  [[nodiscard]] const std::vector<Certificate>& Chain() const;
  [[nodiscard]] EVP_PKEY* PrivateKey() const;
  // The chain as "CERTIFICATE" blocks, leaf first.
  [[nodiscard]] std::string ChainPEM() const;
  // The key as one PKCS#8 "PRIVATE KEY" block. Secret: keep it in memory.
  [[nodiscard]] std::string KeyPEM() const;
  // The leaf's subject in RFC 2253 form ("CN=machine-1").
  [[nodiscard]] std::string Subject() const;

 private:
  struct State;
  explicit KeyPair(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace fenlo::certs
