// The fingerprint of a block's key, in a file of its own so
// that the key check alone (which the collector's vendor source uses, and
// with it the daemon's supervisor) never pulls in libcrypto.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "internal/repo/pgpkey.h"

namespace fenlo::repo {
namespace {

// A version 4 fingerprint is the SHA-1 of 0x99, the packet body's length in
// two octets, and the body.
sys::Result<std::string> fingerprint(const PublicKey& key) {
  const size_t n = key.packet.size();
  if (n > 0xFFFF) return sys::Error("key fingerprint: public-key packet too long");
  std::string framed = {'\x99', static_cast<char>(n >> 8), static_cast<char>(n)};
  framed += key.packet;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(framed.data(), framed.size(), digest, &size, EVP_sha1(),
                 nullptr) != 1) {
    return sys::Error("key fingerprint: digest failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02X}", digest[i]);
  return hex;
}

}  // namespace

sys::Result<std::string> KeyFingerprint(std::string_view armoured, sys::TimePoint now) {
  return fingerprint(TRY(ParsePublicKey(armoured, now)));
}

}  // namespace fenlo::repo
