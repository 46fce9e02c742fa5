/*
 * Feeds CheckTrustAnchor answers built from throwaway certificates and compares either the
 * returned PEM or the full text of the refusal. The helpers make the raw material: pemOf wraps
 * arbitrary bytes, derOf unwraps a certificate, and issue and caWith create certificates with
 * chosen dates, issuers, keys and digests. The tests are tables of cases, in which each bad answer
 * is meant to fail at one particular stage, so the expected reason also pins the order of the
 * checks.
 */
#include "internal/certs/anchor.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <map>

#include "internal/certs/ossl.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

using std::chrono::hours;
// Taken once at program start, so the hour offsets in the certificates and the time handed to the
// check refer to the same instant, however long key generation takes.
const sys::TimePoint kNow = std::chrono::system_clock::now();

// A PEM block of the given label around arbitrary bytes.
std::string pemOf(const std::string& label, const std::string& bytes) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // The empty header argument makes a block with no header lines between the BEGIN line and the
  // Base64.
  PEM_write_bio(out.get(), label.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  return memContents(out.get());
}

std::string derOf(const std::string& pem) {
  BioPtr in = memReader(pem);
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself. The bytes are copied into the
  // string before OPENSSL_free releases it.
  const int len = i2d_X509(cert.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return bytes;
}

// Without an issuer the certificate is signed with its own key; with one, it carries the issuer's
// name and signature.
testing::PEMPair issue(const std::string& cn, bool ca, sys::TimePoint from, sys::TimePoint to,
                       const std::optional<testing::PEMPair>& issuer = std::nullopt) {
  testing::CertTemplate t;
  t.commonName = cn;
  t.isCA = ca;
  t.notBefore = from;
  t.notAfter = to;
  return testing::IssueCert(t, issuer);
}

// GoogleTest builds the fixture anew for each test, so every test gets its own pair of roots and
// none can affect another. The second root serves as an unrelated CA and as a foreign issuer.
class AnchorTest : public ::testing::Test {
 protected:
  const testing::PEMPair root_ = testing::NewCA("Fenlo Web Root CA");
  const testing::PEMPair other_ = testing::NewCA("Other Root");
};

// The three answers differ only in what surrounds the certificate or ends its lines, so all must
// give the same output, byte for byte.
TEST_F(AnchorTest, OneSelfSignedCAValidNowIsReencoded) {
  std::string crlf;
  for (char c : root_.certPEM) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name, answer;
  } cases[] = {
      {"as OpenSSL writes it", root_.certPEM},
      {"text around the block and CRLF line ends", "# the web root\r\n" + crlf + "\r\nserved by nginx\n"},
      {"no final line feed", root_.certPEM.substr(0, root_.certPEM.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::string> pem = CheckTrustAnchor(c.answer, kNow);
    ASSERT_TRUE(pem) << pem.error().text();
    EXPECT_EQ(*pem, root_.certPEM);  // only the certificate, in the standard form
  }
}

TEST_F(AnchorTest, HostileAnswersAreRefusedSayingWhy) {
  const std::string cert = root_.certPEM;
  const std::string der = derOf(cert);
  // The markers are in order and only the body is wrong: '!' and '*' are outside the Base64
  // alphabet.
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\nMIIB!!not*base64\n-----END CERTIFICATE-----\n";
  // The BEGIN line takes 27 characters and its line feed one, so offset 28 is the start of the
  // Base64, and 64 characters are one full PEM line. The block is well formed up to the missing
  // END line.
  const std::string unterminated = "-----BEGIN CERTIFICATE-----\n" + cert.substr(28, 64) + "\n";
  // Label and Base64 are valid here, so this block gets past the PEM stage and fails only in the
  // DER parser.
  const std::string notDER = pemOf("CERTIFICATE", "hello, not DER");
  // A good certificate followed by 8388608 spaces, so that nothing but the size can be the cause
  // of the refusal.
  const std::string big = cert + std::string(8 << 20, ' ');
  // A real CA certificate in its dates, signed by the other root: it passes the earlier checks and
  // fails on the issuer's name.
  const testing::PEMPair intermediate = issue("Fleet Intermediate", true, kNow - hours(1), kNow + hours(24), other_);
  // Named as its issuer, so the names match, but signed with the other key.
  const testing::PEMPair lookalike = issue("Other Root", true, kNow - hours(1), kNow + hours(24), other_);
  struct Case {
    std::string name, answer, why;  // why: the text after "certs: anchor refused: ", or its start
  } cases[] = {
      {"empty", "", "no PEM block"},
      {"text only", "<html>502 Bad Gateway</html>\n", "no PEM block"},
      {"root and an unrelated CA", cert + other_.certPEM, "2 PEM blocks, not exactly one certificate"},
      {"valid certificate and a bad Base64 block", cert + badBase64, "2 PEM blocks, not exactly one certificate"},
      {"valid certificate and an unterminated block", cert + unterminated, "2 PEM blocks, not exactly one certificate"},
      {"valid certificate and a non-DER block", cert + notDER, "2 PEM blocks, not exactly one certificate"},
      {"a stray END line", cert + "-----END CERTIFICATE-----\n", "2 PEM END lines, not exactly one certificate"},
      {"a BEGIN marker inside a line", cert + "x-----BEGIN CERTIFICATE-----\n", "2 PEM blocks, not exactly one certificate"},
      {"bad Base64 alone", badBase64, "the PEM block is malformed (its lines or its Base64 do not decode)"},
      {"unterminated alone", unterminated, "the PEM block is not terminated"},
      {"non-DER alone", notDER, "not an X.509 certificate: "},
      {"bytes after the DER", pemOf("CERTIFICATE", der + "xx"), "bytes after the certificate in its PEM block"},
      {"a private key", testing::NewEd25519KeyPEM(), "a \"PRIVATE KEY\" block, not a CERTIFICATE"},
      {"self-signed leaf, not a CA", issue("leaf", false, kNow - hours(1), kNow + hours(24)).certPEM,
       "not a CA certificate (basic constraints CA:TRUE missing)"},
      {"another CA's leaf", issue("host", false, kNow - hours(1), kNow + hours(24), other_).certPEM,
       "not a CA certificate (basic constraints CA:TRUE missing)"},
      {"expired CA", issue("Old Root", true, kNow - hours(48), kNow - hours(1)).certPEM, "expired at "},
      {"CA not valid yet", issue("Next Root", true, kNow + hours(1), kNow + hours(48)).certPEM, "not valid before "},
      {"CA issued by another CA", intermediate.certPEM, "not self-signed: issued by \"CN=Other Root\""},
      {"issuer named as the subject, other key", lookalike.certPEM,
       "not self-signed: its signature does not verify with its own key"},
      {"8 MB body", big, std::to_string(big.size()) + " bytes, more than the 65536 a CA certificate takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::string> pem = CheckTrustAnchor(c.answer, kNow);
    ASSERT_FALSE(pem);
    EXPECT_TRUE(pem.error().Is(ErrAnchorRefused));
    const std::string want = "certs: anchor refused: " + c.why;
    const std::string got = pem.error().text();
    // A reason that ends in a space is only a prefix, because what follows varies: OpenSSL's
    // wording or a date. The length check then makes sure that something does follow. All other
    // reasons must match in full.
    if (c.why.ends_with(' ')) {
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_GT(got.size(), want.size()) << "the reason names what it found";
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// A self-signed CA with the given key and digest, valid now.
std::string caWith(const std::string& keyPEM, const std::string& digest) {
  // The dates and the CA flag are always good, so a refusal can only come from the key or the
  // digest passed in.
  testing::CertTemplate t;
  t.commonName = "Root";
  t.isCA = true;
  t.notBefore = kNow - hours(1);
  t.notAfter = kNow + hours(24);
  t.digest = digest;
  return testing::IssueCert(t, std::nullopt, keyPEM).certPEM;
}

TEST_F(AnchorTest, KeysAndDigestsBelowTheFloorAreRefused) {
  std::map<std::string, std::string> keys;  // one key per type and size
  // Creates a key on first use and reuses it, as RSA generation is slow: the five RSA-2048 cases
  // share the entry "RSA/2048". The returned reference stays valid because a std::map does not
  // move its entries when others are added.
  const auto key = [&keys](const std::string& type, const std::string& param) -> const std::string& {
    std::string& pem = keys[type + "/" + param];
    if (pem.empty()) pem = testing::NewKeyPEM(type, param);
    return pem;
  };
  // Each refused row breaks one rule only: weak keys are signed with SHA-256, and weak digests sit
  // on keys of accepted size. RSA-2047 is one bit short of the floor and RSA-2048 exactly on it.
  // The EdDSA rows name no digest, since the algorithm takes none.
  struct Case {
    std::string name, type, param, digest;
    std::string why;  // empty: accepted
  } cases[] = {
      {"RSA-512", "RSA", "512", "SHA256", "an RSA key of 512 bits, below the 2048 a trust anchor needs"},
      {"RSA-1024", "RSA", "1024", "SHA256", "an RSA key of 1024 bits, below the 2048 a trust anchor needs"},
      {"RSA-2047", "RSA", "2047", "SHA256", "an RSA key of 2047 bits, below the 2048 a trust anchor needs"},
      {"RSA-PSS-1024", "RSA-PSS", "1024", "SHA256", "an RSA key of 1024 bits, below the 2048 a trust anchor needs"},
      {"RSA-2048/MD5", "RSA", "2048", "MD5", "signed with MD5, weaker than the SHA-256 a trust anchor needs"},
      {"RSA-2048/SHA-1", "RSA", "2048", "SHA1", "signed with SHA-1, weaker than the SHA-256 a trust anchor needs"},
      {"RSA-2048/SHA-224", "RSA", "2048", "SHA224",
       "signed with SHA-224, weaker than the SHA-256 a trust anchor needs"},
      {"P-256/SHA-1", "EC", "P-256", "SHA1", "signed with SHA-1, weaker than the SHA-256 a trust anchor needs"},
      {"secp224r1", "EC", "secp224r1", "SHA256",
       "an elliptic-curve key of 224 bits (secp224r1), below the 256 a trust anchor needs"},
      {"RSA-2048/SHA-256", "RSA", "2048", "SHA256", ""},
      {"RSA-2048/SHA-512", "RSA", "2048", "SHA512", ""},
      {"RSA-PSS-2048/SHA-256", "RSA-PSS", "2048", "SHA256", ""},
      {"RSA-3072/SHA3-384", "RSA", "3072", "SHA3-384", ""},
      {"P-256/SHA-256", "EC", "P-256", "SHA256", ""},
      {"P-384/SHA-384", "EC", "P-384", "SHA384", ""},
      {"P-521/SHA-512", "EC", "P-521", "SHA512", ""},
      {"Ed25519", "ED25519", "", "", ""},
      {"Ed448", "ED448", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ca = caWith(key(c.type, c.param), c.digest);
    sys::Result<std::string> pem = CheckTrustAnchor(ca, kNow);
    if (c.why.empty()) {
      ASSERT_TRUE(pem) << pem.error().text();
      // The input is already in the standard form, so encoding it again must change nothing.
      EXPECT_EQ(*pem, ca);
      continue;
    }
    ASSERT_FALSE(pem);
    EXPECT_TRUE(pem.error().Is(ErrAnchorRefused));
    EXPECT_EQ(pem.error().text(), "certs: anchor refused: " + c.why);
  }
}

TEST_F(AnchorTest, ValidityIsJudgedAtTheGivenTime) {
  // The certificate is valid from one hour before kNow to one hour after it, so two hours either
  // way lies an hour outside. The same bytes are judged three times, and only the time argument
  // changes.
  const testing::PEMPair ca = issue("Root", true, kNow - hours(1), kNow + hours(1));
  EXPECT_TRUE(CheckTrustAnchor(ca.certPEM, kNow));
  EXPECT_FALSE(CheckTrustAnchor(ca.certPEM, kNow + hours(2)));
  EXPECT_FALSE(CheckTrustAnchor(ca.certPEM, kNow - hours(2)));
}

}  // namespace
}  // namespace fenlo::certs
