/*
 * Issues small certificates and reads them back through Certificate, comparing names, subject,
 * dates and PEM with what went in. The failure tests separate a wrong label from a certificate
 * block that does not parse. One certificate is built directly with OpenSSL calls to set an end
 * date that the clock type cannot hold.
 */
#include "internal/certs/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "internal/certs/ossl.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

// The label and the Base64 are valid, so the label check passes and only the DER parser can refuse
// it.
const std::string kGarbageCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

testing::CertTemplate named(const std::string& cn, std::vector<std::string> dnsNames = {}) {
  testing::CertTemplate tmpl;
  tmpl.commonName = cn;
  tmpl.dnsNames = std::move(dnsNames);
  tmpl.ipAddresses = {"10.0.0.1"};  // not a DNS name: never reported as one
  tmpl.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Certificate times hold whole seconds, so the fraction is cut off here; otherwise the end read
  // back would not equal the template's.
  tmpl.notAfter = std::chrono::time_point_cast<std::chrono::seconds>(tmpl.notBefore) + std::chrono::hours(48);
  return tmpl;
}

TEST(CertificateTest, ReadsNamesSubjectAndEnd) {
  // The names are out of alphabetical order on purpose, to show that they are returned as stored
  // and not sorted.
  const testing::CertTemplate tmpl = named("host", {"b.example", "a.example"});
  const testing::PEMPair pair = testing::IssueCert(tmpl);
  sys::Result<Certificate> cert = Certificate::ParsePEM(pair.certPEM);
  ASSERT_TRUE(cert) << cert.error().text();
  EXPECT_EQ(cert->DNSNames(), (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(cert->Subject(), "CN=host");
  EXPECT_EQ(*cert->NotAfter(), tmpl.notAfter);
  EXPECT_EQ(cert->PEM(), pair.certPEM);
  // This certificate still carries the IP address, so an empty list shows that other kinds of name
  // are left out.
  EXPECT_TRUE(Certificate::ParsePEM(testing::IssueCert(named("bare")).certPEM)->DNSNames().empty());
}

TEST(CertificateTest, FirstBlockMustBeACertificate) {
  const std::string certPEM = testing::NewCA("ca").certPEM;
  struct Case {
    const char* name;
    std::string pem;
    bool notCertificate;  // the kind, rather than a parse failure
  } cases[] = {
      {"empty", "", true},
      {"key first", testing::NewEd25519KeyPEM() + certPEM, true},
      {"certificate label on garbage", kGarbageCert, false},
  };
  for (const Case& c : cases) {
    sys::Result<Certificate> cert = Certificate::ParsePEM(c.pem);
    ASSERT_FALSE(cert) << c.name;
    EXPECT_EQ(cert.error().Is(ErrNotCertificatePEM), c.notCertificate) << c.name << ": " << cert.error().text();
  }
}

TEST(CertificateTest, AllBlocksSkipOtherLabelsAndStopAtGarbage) {
  const testing::PEMPair a = testing::IssueCert(named("a"));
  const testing::PEMPair b = testing::IssueCert(named("b"));
  // Free text and a private key stand between and before the certificates, and neither may count
  // as one or stop the reading.
  sys::Result<std::vector<Certificate>> both = Certificate::ParseAllPEM("text\n" + a.certPEM + a.keyPEM + b.certPEM);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Subject(), "CN=a");
  EXPECT_EQ((*both)[1].Subject(), "CN=b");
  EXPECT_TRUE(Certificate::ParseAllPEM("no blocks")->empty());
  // The good certificate in front does not save the call: garbage after it makes the whole result
  // an error.
  EXPECT_FALSE(Certificate::ParseAllPEM(a.certPEM + kGarbageCert));
}

// A self-signed certificate valid until the end of year 9999, the usual way
// of saying "never expires"; beyond what the clock can hold.
std::string foreverCertificate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The first -1 has OpenSSL measure the string, the second appends the entry at the end of the
  // name.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("forever"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20250101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z");
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 takes no separate digest, so the digest argument must be null.
  X509_sign(cert.get(), key.get(), nullptr);
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return memContents(out.get());
}

TEST(CertificateTest, EndBeyondTheClockIsClampedButKeptExactInSeconds) {
  sys::Result<Certificate> cert = Certificate::ParsePEM(foreverCertificate());
  ASSERT_TRUE(cert) << cert.error().text();
  // The same end date is read two ways: as a clock time it stops at the largest value, while the
  // count of seconds keeps the exact date.
  EXPECT_EQ(*cert->NotAfter(), sys::TimePoint::max());
  EXPECT_EQ(*cert->NotAfterUnix(), 253402300799);  // 9999-12-31T23:59:59Z
}

}  // namespace
}  // namespace fenlo::certs
