/*
 * Judges a PEM answer in stages, each fed by the one before: the size limit, the single PEM block,
 * the single DER certificate, then the CA flag, dates, key, signature digest and self-signature.
 * The first stage that fails gives the reason, and the later ones do not run. A certificate that
 * passes them all is encoded again from its parsed form. The helpers keep no state of their own
 * but share OpenSSL's error queue, which CheckTrustAnchor empties after the certificate checks and
 * before it encodes.
 */
#include "internal/certs/anchor.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include "internal/certs/ossl.h"
#include "internal/certs/pem.h"
#include "internal/sys/text.h"

namespace fenlo::certs {
namespace {

// Gives each refusal the same prefix and the ErrAnchorRefused kind, so a caller can tell a
// rejected answer from a failure to encode, which does not come through here.
sys::Error refused(std::string_view why) {
  return sys::Error("certs: anchor refused: " + std::string(why), ErrAnchorRefused);
}

// Matches do not overlap, as the search resumes behind the last one. `what` must not be empty: an
// empty match would never move the position on and the loop would not end.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The DER of the one PEM block. Markers are counted wherever they stand, as
// OpenSSL's reader (which the system bundle's users run) finds them there
// too, so no second block can hide from this check.
sys::Result<std::string> onlyBlock(std::string_view answer) {
  const size_t begins = count(answer, "-----BEGIN ");
  const size_t ends = count(answer, "-----END ");
  if (begins == 0) return refused("no PEM block");
  if (begins > 1) return refused(std::to_string(begins) + " PEM blocks, not exactly one certificate");
  if (ends == 0) return refused("the PEM block is not terminated");
  if (ends > 1) return refused(std::to_string(ends) + " PEM END lines, not exactly one certificate");
  // The counts come first because the decoder alone would not show a broken second block. From
  // here on there is one BEGIN and one END, so an empty result means that this one block did not
  // decode.
  std::vector<PEMBlock> blocks = DecodePEMBlocks(answer);
  if (blocks.empty()) return refused("the PEM block is malformed (its lines or its Base64 do not decode)");
  if (blocks.front().type != "CERTIFICATE") return refused("a " + sys::Quote(blocks.front().type) + " block, not a CERTIFICATE");
  return std::move(blocks.front().bytes);
}

// One certificate that is the whole of the DER, nothing after it.
sys::Result<X509Ptr> parseExact(std::string_view der) {
  if (der.size() > LONG_MAX) return refused("not an X.509 certificate");
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the cursor past the bytes it consumed, so the start is kept to measure them:
  // for a 500-byte certificate followed by "xx" the cursor stops at 500 while the size is 502.
  const unsigned char* cursor = start;
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return refused("not an X.509 certificate: " + opensslError("malformed DER").text());
  if (static_cast<size_t>(cursor - start) != der.size()) return refused("bytes after the certificate in its PEM block");
  return cert;
}

std::string isoTime(const ASN1_TIME* t) {
  BioPtr out(BIO_new(BIO_s_mem()));
  ASN1_TIME_print_ex(out.get(), t, ASN1_DTFLGS_ISO8601);
  return memContents(out.get());
}

std::string curveName(EVP_PKEY* key) {
  char name[80] = "";
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
    return "explicit curve parameters";
  }
  return name;
}

std::string keyTypeName(EVP_PKEY* key) {
  const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
  // OBJ_nid2sn has a name for NID_undef too ("UNDEF"), so a null test alone would let that into
  // the message.
  return name != nullptr && EVP_PKEY_get_base_id(key) != NID_undef ? name : "unknown";
}

// "SHA-1", "MD5", as people name them.
std::string digestName(int nid) {
  switch (nid) {
    case NID_undef:
      return "no digest";
    case NID_sha1:
      return "SHA-1";
    case NID_sha224:
      return "SHA-224";
    default:
      const char* name = OBJ_nid2sn(nid);
      return name != nullptr ? name : "an unknown digest";
  }
}

bool isCA(X509* cert) {
  // The result is a fresh allocation that must be freed, or null when the extension is absent or
  // does not decode. Null counts as not a CA, and the free function accepts it.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  const bool ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

sys::Status checkValidity(X509* cert, sys::TimePoint now) {
  time_t at = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time returns 0 only for an error, never for equal times; a time equal to `at` gives
  // -1. A certificate is thus valid in the very second it starts and expired in the very second it
  // ends.
  const int startsAfter = X509_cmp_time(X509_get0_notBefore(cert), &at);
  const int endedBefore = X509_cmp_time(X509_get0_notAfter(cert), &at);
  if (startsAfter == 0 || endedBefore == 0) return refused("its validity dates do not parse");
  if (startsAfter > 0) return refused("not valid before " + isoTime(X509_get0_notBefore(cert)));
  if (endedBefore < 0) return refused("expired at " + isoTime(X509_get0_notAfter(cert)));
  return sys::Ok();
}

sys::Status checkSelfSigned(X509* cert) {
  // The names are compared first so that an ordinary intermediate is refused with its issuer's
  // name. Equal names prove nothing by themselves, since anyone can copy a name, hence the
  // signature check below.
  if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
    BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253);
    return refused("not self-signed: issued by " + sys::Quote(memContents(out.get())));
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value for an error,
  // so anything but 1 is a refusal.
  if (key == nullptr || X509_verify(cert, key) != 1) {
    return refused("not self-signed: its signature does not verify with its own key");
  }
  return sys::Ok();
}

// The key's strength: what every certificate under the anchor rests on.
// OpenSSL's security level 2 is close, but takes 224-bit curves; the floor
// here is stated per key type instead.
sys::Status checkKey(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return refused("its public key does not parse");
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      if (bits < MinAnchorRSABits) {
        return refused("an RSA key of " + std::to_string(bits) + " bits, below the " +
                       std::to_string(MinAnchorRSABits) + " a trust anchor needs");
      }
      return sys::Ok();
    case EVP_PKEY_EC:
      if (bits < MinAnchorECBits) {
        return refused("an elliptic-curve key of " + std::to_string(bits) + " bits (" + curveName(key) +
                       "), below the " + std::to_string(MinAnchorECBits) + " a trust anchor needs");
      }
      return sys::Ok();
    case EVP_PKEY_ED25519:
    // These two have one fixed key size each, so there is no bit count to compare.
    case EVP_PKEY_ED448:
      return sys::Ok();
    default:
      return refused("a " + keyTypeName(key) + " key; a trust anchor's key is RSA, elliptic-curve, Ed25519 or Ed448");
  }
}

// The digest of its self-signature: a CA that signs itself with MD5 or
// SHA-1, whose collisions can be made, is set up to sign what it issues the
// same way. EdDSA hashes inside the algorithm.
sys::Status checkDigest(X509* cert) {
  if ((X509_get_extension_flags(cert) & EXFLAG_INVALID) != 0) return refused("its extensions are malformed");
  int digest = NID_undef, keyType = NID_undef;
  uint32_t flags = 0;
  if (X509_get_signature_info(cert, &digest, &keyType, nullptr, &flags) != 1 ||
      (flags & X509_SIG_INFO_VALID) == 0) {
    return refused("its signature algorithm is not one OpenSSL knows");
  }
  // The key type is tested along with the missing digest: any other algorithm that reports no
  // digest falls through to the refusal, worded "signed with no digest".
  if (digest == NID_undef && (keyType == NID_ED25519 || keyType == NID_ED448)) return sys::Ok();
  // This is a list of what is accepted, so a digest that is not named here is refused, even one
  // OpenSSL adds later.
  constexpr int kStrong[] = {NID_sha256,   NID_sha384,   NID_sha512,  NID_sha512_256,
                             NID_sha3_256, NID_sha3_384, NID_sha3_512};
  if (std::find(std::begin(kStrong), std::end(kStrong), digest) != std::end(kStrong)) return sys::Ok();
  return refused("signed with " + digestName(digest) + ", weaker than the SHA-256 a trust anchor needs");
}

sys::Status checkCA(X509* cert, sys::TimePoint now) {
  // The order decides which reason is reported when several apply: an expired CA with a short key
  // is refused for its dates.
  if (!isCA(cert)) return refused("not a CA certificate (basic constraints CA:TRUE missing)");
  TRY(checkValidity(cert, now));
  TRY(checkKey(cert));
  TRY(checkDigest(cert));
  return checkSelfSigned(cert);
}

}  // namespace

sys::Result<std::string> CheckTrustAnchor(std::string_view answer, sys::TimePoint now) {
  // Tested before any decoding, so an oversized body costs no parsing. 65536 bytes still pass,
  // 65537 do not.
  if (answer.size() > MaxAnchorBytes) {
    return refused(std::to_string(answer.size()) + " bytes, more than the " + std::to_string(MaxAnchorBytes) +
                   " a CA certificate takes");
  }
  const std::string der = TRY(onlyBlock(answer));
  const X509Ptr cert = TRY(parseExact(der));
  // The status is held instead of returned at once, so the error queue is cleared on refusal and
  // success alike and the encoding error below can only name its own cause.
  sys::Status checked = checkCA(cert.get(), now);
  ERR_clear_error();  // what the checks left on OpenSSL's queue is said above
  TRY(std::move(checked));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return opensslError("certs: encoding the anchor");
  return memContents(out.get());
}

}  // namespace fenlo::certs
