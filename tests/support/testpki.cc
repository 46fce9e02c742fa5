/*
 * Makes and reads X.509 certificates and private keys as PEM text, so that callers never handle
 * OpenSSL objects. IssueCert and SignCSR each build a certificate with its public key and subject,
 * then hand it to finish, which adds serial, validity, issuer and extensions and signs it last.
 * NewCA is IssueCert with a self-signed CA template, and its result can be passed back as the
 * issuer of later certificates. Failed set-up steps that go through check abort the process, while
 * an unreadable request or certificate is reported to the caller. The serial counter is the one
 * piece of state shared between calls.
 */
#include "tests/support/testpki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace fenlo::testing {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the smart pointers below stay
// the size of a raw pointer and free on every return path.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// Test code: a broken OpenSSL call is a broken test set-up, so stop loudly.
void check(bool ok, const std::string& what) {
  // A plain test rather than assert, so it still stops the process in builds that define NDEBUG.
  if (!ok) {
    std::fprintf(stderr, "testpki: %s failed\n", what.c_str());
    std::abort();
  }
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out here, before the caller's
  // BioPtr frees it.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Gives null when the text holds no readable key; callers must check. The BIO reads pem in place
// without copying, which is fine as it does not outlive the call.
KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Reads the first certificate in the text and gives null if there is none. InspectCert relies on
// that null to report ok as false.
CertPtr readCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the key unencrypted, so readKey can load it without a
  // prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bioText(bio.get());
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// supplies the certificates that "hash" and "keyid" are computed from, so cert must already have
// its public key.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setTime(ASN1_TIME* field, TimePoint t) {
  check(ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr, "set time");
}

// Expects cert to have its public key and subject already. Passing cert itself as issuerCert means
// self-signed, and issuerKey must then be cert's own key.
std::string finish(X509* cert, X509* issuerCert, EVP_PKEY* issuerKey, const CertTemplate& tmpl) {
  // Unique within the process; the loopback server issues from several threads.
  static std::atomic<long> serial{1000};
  // The start time sets the millions and the counter the rest, so runs started in different
  // seconds normally get different serials. With a clock ending in 000123 the base is 123000000
  // and the first serial 123001001.
  static const long base = static_cast<long>(std::time(nullptr) % 1000000) * 1000000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), base + ++serial);
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  setTime(X509_getm_notBefore(cert), tmpl.notBefore);
  setTime(X509_getm_notAfter(cert), tmpl.notAfter);
  // For a self-signed certificate this copies its own subject, so the subject must be set before
  // this point.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  // "keyid:always" fails if the issuer has no subject key identifier, and check then aborts.
  // Certificates made here carry one from the line above. A self-signed certificate skips this
  // extension.
  if (issuerCert != cert) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (tmpl.isCA) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    if (tmpl.usage == CertTemplate::Usage::kServer) addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    if (tmpl.usage == CertTemplate::Usage::kClient) addExt(cert, issuerCert, NID_ext_key_usage, "clientAuth");
    if (tmpl.usage == CertTemplate::Usage::kAny) addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const std::string& d : tmpl.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : tmpl.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(cert, issuerCert, NID_subject_alt_name, san);
  // A null digest selects the key's default, and Ed25519 and Ed448 keys accept nothing else:
  // naming a digest for them makes signing fail and abort.
  const EVP_MD* digest = tmpl.digest.empty() ? nullptr : EVP_get_digestbyname(tmpl.digest.c_str());
  check(tmpl.digest.empty() || digest != nullptr, "digest name " + tmpl.digest);
  // Must follow every other change to the certificate, since the signature covers them. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuerKey, digest) > 0, "sign");
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  return bioText(bio.get());
}

}  // namespace

std::string NewEd25519KeyPEM() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(key != nullptr, "keygen");
  return keyPEM(key.get());
}

std::string NewKeyPEM(const std::string& type, const std::string& param) {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type.c_str(), nullptr));
  check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  // RSA types need a number in param, or std::stoi throws. Types other than these and "EC" ignore
  // param.
  if (type == "RSA" || type == "RSA-PSS") {
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), std::stoi(param)) == 1, "key bits");
  } else if (type == "EC") {
    check(EVP_PKEY_CTX_set_group_name(ctx.get(), param.c_str()) == 1, "curve");
  }
  EVP_PKEY* made = nullptr;
  check(EVP_PKEY_generate(ctx.get(), &made) == 1, "keygen " + type + " " + param);
  // EVP_PKEY_generate hands over a new key, owned by KeyPtr from here on.
  KeyPtr key(made);
  return keyPEM(key.get());
}

// A given existingKey is also returned in the pair, so the result always holds the key that
// matches the certificate.
PEMPair IssueCert(const CertTemplate& tmpl, const std::optional<PEMPair>& issuer, const std::string& existingKey) {
  PEMPair out;
  out.keyPEM = existingKey.empty() ? NewEd25519KeyPEM() : existingKey;
  KeyPtr key = readKey(out.keyPEM);
  check(key != nullptr, "read key");
  CertPtr cert(X509_new());
  X509_set_pubkey(cert.get(), key.get());
  // This is the certificate's own name object, not a copy, so adding the entry changes the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(tmpl.commonName.c_str()), -1, -1, 0);
  if (issuer) {
    CertPtr issuerCert = readCert(issuer->certPEM);
    KeyPtr issuerKey = readKey(issuer->keyPEM);
    check(issuerCert && issuerKey, "read issuer");
    out.certPEM = finish(cert.get(), issuerCert.get(), issuerKey.get(), tmpl);
  } else {
    // The new certificate and key act as their own issuer.
    out.certPEM = finish(cert.get(), cert.get(), key.get(), tmpl);
  }
  return out;
}

std::string SignCSR(const std::string& csrPEM, const PEMPair& issuer, TimePoint notBefore, TimePoint notAfter,
                    CertTemplate::Usage usage, const std::optional<std::vector<std::string>>& dnsNames) {
  BioPtr bio(BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return "";
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  // The signature is checked with the key inside the request, which proves that the requester
  // holds the private half.
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) return "";
  // isCA stays false, so a request cannot obtain a CA certificate. Of its extensions only the DNS
  // names are carried over.
  CertTemplate tmpl;
  tmpl.notBefore = notBefore;
  tmpl.notAfter = notAfter;
  tmpl.usage = usage;
  CertPtr cert(X509_new());
  X509_set_pubkey(cert.get(), pub.get());
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  // exts is null when the request has no extensions; the loop is then skipped, and freeing null
  // below does nothing.
  for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    // Decoding allocates a new list, or gives null on malformed data. The names are copied out
    // with their explicit length before the list is freed.
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int k = 0; names != nullptr && k < sk_GENERAL_NAME_num(names); ++k) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type != GEN_DNS) continue;
      const unsigned char* data = ASN1_STRING_get0_data(gn->d.dNSName);
      tmpl.dnsNames.emplace_back(reinterpret_cast<const char*>(data),
                                 static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // A given but empty list also replaces the request's names, leaving the certificate without
  // alternative names.
  if (dnsNames) tmpl.dnsNames = *dnsNames;
  CertPtr issuerCert = readCert(issuer.certPEM);
  KeyPtr issuerKey = readKey(issuer.keyPEM);
  check(issuerCert && issuerKey, "read issuer");
  return finish(cert.get(), issuerCert.get(), issuerKey.get(), tmpl);
}

PEMPair NewCA(const std::string& commonName) {
  CertTemplate tmpl;
  tmpl.commonName = commonName;
  tmpl.isCA = true;
  auto now = std::chrono::system_clock::now();
  tmpl.notBefore = now - std::chrono::hours(1);
  // 3650 days, so the end falls two or three days short of ten calendar years.
  tmpl.notAfter = now + std::chrono::hours(24 * 3650);
  return IssueCert(tmpl);
}

namespace {

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // This form prints the last name component first, so the order can be the reverse of that in the
  // certificate.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return bioText(bio.get());
}

TimePoint timePoint(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  // Certificate times are in UTC, so timegm is needed; mktime would shift the result by the local
  // time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Text without a certificate gives default facts, with ok false. Alternative names other than DNS
// names, such as IP addresses, are not reported.
CertFacts InspectCert(const std::string& certPEM) {
  CertFacts facts;
  CertPtr cert = readCert(certPEM);
  if (!cert) return facts;
  facts.ok = true;
  facts.subject = nameText(X509_get_subject_name(cert.get()));
  facts.issuer = nameText(X509_get_issuer_name(cert.get()));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  // A serial can be wider than a built-in integer, so it goes through a BIGNUM to decimal text.
  // OpenSSL allocates that text, so OPENSSL_free must release it after the copy.
  char* dec = BN_bn2dec(bn);
  facts.serial = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    facts.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  facts.notBefore = timePoint(X509_get0_notBefore(cert.get()));
  facts.notAfter = timePoint(X509_get0_notAfter(cert.get()));
  return facts;
}

}  // namespace fenlo::testing
