// The trust anchor check on hostile certificate bytes: through the PEM
// decoder, OpenSSL's X.509 parser, the key and digest floor and the
// self-signature. Never a crash; every refusal is of its kind; an accepted
// anchor is accepted again as it was written, and OpenSSL agrees that its
// key is above the floor.
//
// The first byte chooses how the rest reaches the check: even, as the DER
// of a certificate that is wrapped in a PEM block here, so mutations reach
// the X.509 parser rather than only breaking the Base64; odd, as the
// server's answer itself.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/certs/anchor.h"
#include "internal/certs/ossl.h"

namespace {

// 2030-01-01: inside the seed certificates' validity.
const fenlo::sys::TimePoint kNow{std::chrono::seconds(1893456000)};

std::string pemOf(std::string_view der) {
  fenlo::certs::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return fenlo::certs::memContents(out.get());
}

// What OpenSSL itself says of the key, apart from the check's own reading.
bool aboveTheFloor(const std::string& pem) {
  fenlo::certs::BioPtr in = fenlo::certs::memReader(pem);
  fenlo::certs::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return false;
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return bits >= fenlo::certs::MinAnchorRSABits;
    case EVP_PKEY_EC:
      return bits >= fenlo::certs::MinAnchorECBits;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string answer = (data[0] & 1) == 0 ? pemOf(rest) : std::string(rest);
  fenlo::sys::Result<std::string> pem = fenlo::certs::CheckTrustAnchor(answer, kNow);
  if (!pem) {
    if (!pem.error().Is(fenlo::certs::ErrAnchorRefused)) std::abort();
    return 0;
  }
  fenlo::sys::Result<std::string> again = fenlo::certs::CheckTrustAnchor(*pem, kNow);
  if (!again || *again != *pem) std::abort();
  if (!aboveTheFloor(*pem)) std::abort();
  return 0;
}
