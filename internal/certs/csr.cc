// GenerateCSR: an Ed25519 key and a PKCS#10 request for it.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/certs/certs.h"
#include "internal/certs/ossl.h"
#include "internal/sys/text.h"

namespace fenlo::certs {
namespace {

// Frees the stack together with the entries pushed onto it, so an early return from sanExtension
// leaves none of them behind.
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// An IA5String holds 7-bit values only. Bytes are read as unsigned char because plain char may be
// signed, and 0xc3 would then be negative and pass the test. An empty string passes.
bool isIA5(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The subjectAltName extension with every name as a DNS name, in order.
// Built entry by entry rather than from OpenSSL's "DNS:a,DNS:b" text form,
// so a name holding a comma or colon stays one name.
sys::Result<STACK_OF(X509_EXTENSION)*> sanExtension(const std::vector<std::string>& dnsNames) {
  NamesPtr names(GENERAL_NAMES_new());
  for (const std::string& name : dnsNames) {
    // Tested here because ASN1_STRING_set copies bytes without checking their character set.
    // Nothing has been allocated for this name yet, so only `names` needs releasing, and its
    // destructor does that.
    if (!isIA5(name)) return sys::Error(sys::Quote(name) + " cannot be encoded as an IA5String");
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (entry == nullptr || text == nullptr ||
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      // Until GENERAL_NAME_set0_value runs, `entry` does not own `text`, so both are freed. Either
      // may be null here, which the free functions accept.
      GENERAL_NAME_free(entry);
      ASN1_IA5STRING_free(text);
      return opensslError("out of memory");
    }
    // Ownership moves twice: `entry` takes over `text`, then `names` takes over `entry`. Neither
    // may be freed by hand after this.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), entry);
  }
  // The names are encoded into the extension, so it does not depend on `names` after the return.
  // The 0 marks it non-critical.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (ext == nullptr) return opensslError("encoding subjectAltName");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  // The caller owns the stack and the extension in it.
  return exts;
}

// Fills in every field before signing, because the signature covers the encoded version, subject,
// key and attributes; a change after X509_REQ_sign would invalidate it.
sys::Status buildRequest(X509_REQ* req, EVP_PKEY* key, const std::string& commonName,
                         const std::vector<std::string>& dnsNames) {
  // PKCS#10 version 1 is encoded as 0.
  if (X509_REQ_set_version(req, 0) != 1 || X509_REQ_set_pubkey(req, key) != 1) return opensslError("request");
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return opensslError("common name");
  }
  // With no names the attribute is left out altogether, rather than sent with an empty list.
  if (!dnsNames.empty()) {
    STACK_OF(X509_EXTENSION)* exts = TRY(sanExtension(dnsNames));
    const int ok = X509_REQ_add_extensions(req, exts);
    // The request holds its own encoding of the extensions, so the stack is freed on success and
    // failure alike; `ok` keeps the result until that is done.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (ok != 1) return opensslError("adding extensions");
  }
  // Ed25519 signs the message itself, so no digest is named.
  if (X509_REQ_sign(req, key, nullptr) <= 0) return opensslError("signing request");
  return sys::Ok();
}

}  // namespace

sys::Result<GeneratedCSR> GenerateCSR(const std::string& commonName, const std::vector<std::string>& dnsNames) {
  if (commonName.empty()) return sys::Error("certs: common name is required");

  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return sys::Error::Wrap("certs: generating ed25519 key", opensslError("key generation failed"));

  ReqPtr req(X509_REQ_new());
  if (!req) return sys::Error::Wrap("certs: creating CSR", opensslError("out of memory"));
  TRY(buildRequest(req.get(), key.get(), commonName, dnsNames).wrap_error("certs: creating CSR"));

  GeneratedCSR out;
  BioPtr keyOut(BIO_new(BIO_s_secmem()));
  // The null cipher and callback leave the PKCS#8 key unencrypted, so KeyPEM can be read without a
  // passphrase.
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sys::Error::Wrap("certs: marshalling private key", opensslError("PKCS#8 encoding failed"));
  }
  out.KeyPEM = memContents(keyOut.get());
  BioPtr reqOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(reqOut.get(), req.get()) != 1) {
    return sys::Error::Wrap("certs: creating CSR", opensslError("PEM encoding failed"));
  }
  out.CSRPEM = memContents(reqOut.get());
  return out;
}

}  // namespace fenlo::certs
