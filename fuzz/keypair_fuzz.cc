// The key-pair loader on arbitrary certificate and key texts (split at the
// first NUL byte): never a crash, never a prompt, and a pair that loads has
// a key that belongs to its leaf.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/certs/certificate.h"
#include "internal/certs/keypair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view cert = in.substr(0, cut);
  const std::string_view key = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  fenlo::sys::Result<fenlo::certs::KeyPair> pair = fenlo::certs::KeyPair::Parse(cert, key);
  if (pair && X509_check_private_key(pair->Leaf(), pair->PrivateKey()) != 1) std::abort();
  (void)fenlo::certs::Certificate::ParseAllPEM(in);
  return 0;
}
