/*
 * Generates key and request pairs and checks them from two sides: parsed back through the OpenSSL
 * library, and printed by the openssl command-line tool. The parameterized test runs the same
 * checks over several name lists, using helpers that test the PEM layout, parse the request and
 * collect its DNS names. Separate tests cover refused input and the freshness of keys. The tool
 * test writes its request into a temporary directory and needs an openssl program it can run.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>

#include "internal/certs/certs.h"
#include "internal/certs/ossl.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/runner.h"
#include "tests/support/tempdir.h"

namespace fenlo::certs {
namespace {

// Gives a null pointer when the PEM does not parse, so callers assert on the result before using
// it. The BIO is needed only during the read.
ReqPtr parseRequest(const std::string& pem) {
  BioPtr bio = memReader(pem);
  return ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// Decodes each extension and appends its names in stored order, so the result can be compared
// directly with the list given to GenerateCSR. A request without extensions gives an empty list.
std::vector<std::string> requestedDNSNames(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); ++i) {
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, i)));
    // X509V3_EXT_d2i returns null for an extension it cannot decode; the loop then adds nothing,
    // and GENERAL_NAMES_free accepts the null.
    for (int k = 0; names != nullptr && k < sk_GENERAL_NAME_num(names); ++k) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      EXPECT_EQ(gn->type, GEN_DNS);
      // Built from pointer and length, so a zero byte inside a name would show up as a difference
      // instead of ending the string early.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

// Standard PEM: one block, 64-character Base64 lines, single line feeds.
void expectOnePEMBlock(const std::string& pem, const std::string& type) {
  const std::string begin = "-----BEGIN " + type + "-----\n";
  const std::string end = "-----END " + type + "-----\n";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(pem.rfind(begin, 0), 0u) << pem;
  // Must hold before the subtractions below: the sizes are unsigned, and a text shorter than its
  // two marker lines would wrap around to a huge length.
  ASSERT_GE(pem.size(), begin.size() + end.size());
  EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
  const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  size_t start = 0;
  while (start < body.size()) {
    const size_t nl = body.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const size_t len = nl - start;
    // Only the last line may differ from 64 characters. A body of 100 characters must come as 64
    // and then 36; 60 and then 40 fails at the first line.
    EXPECT_TRUE(len == 64 || nl + 1 == body.size()) << "line of " << len;
    start = nl + 1;
  }
  EXPECT_EQ(pem.find('\r'), std::string::npos);
}

struct CSRCase {
  std::string name;
  std::string commonName;
  std::vector<std::string> dnsNames;
};

// GoogleTest calls this to describe the parameter in its output, which then shows the case name
// instead of raw bytes.
void PrintTo(const CSRCase& c, std::ostream* os) { *os << c.name; }

class GenerateCSRTest : public ::testing::TestWithParam<CSRCase> {};

TEST_P(GenerateCSRTest, RequestCarriesExactlyNameAndDNSNames) {
  const CSRCase& c = GetParam();
  sys::Result<GeneratedCSR> got = GenerateCSR(c.commonName, c.dnsNames);
  ASSERT_TRUE(got) << got.error().text();
  expectOnePEMBlock(got->KeyPEM, "PRIVATE KEY");
  expectOnePEMBlock(got->CSRPEM, "CERTIFICATE REQUEST");

  ReqPtr req = parseRequest(got->CSRPEM);
  ASSERT_TRUE(req);
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  EXPECT_EQ(EVP_PKEY_get_id(pub.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ED25519);
  // Verifying with the key taken from the request itself shows that the signer held the matching
  // private key.
  EXPECT_EQ(X509_REQ_verify(req.get(), pub.get()), 1);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);

  // The key PEM is the request's private key.
  BioPtr keyBio = memReader(got->KeyPEM);
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  // EVP_PKEY_eq compares the public parts, so a full key pair can be matched against a public key
  // alone. It returns 1 for a match; other results, including errors, are 0 or negative.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1);

  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  // Room for 255 characters and the terminator; a longer common name in a new case would be cut
  // and the comparison would fail.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_EQ(cn, c.commonName);

  // Only the extension request attribute, and only when names were given.
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), c.dnsNames.empty() ? 0 : 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  const int extCount = exts == nullptr ? 0 : sk_X509_EXTENSION_num(exts);
  EXPECT_EQ(extCount, c.dnsNames.empty() ? 0 : 1);
  if (extCount == 1) {
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, 0))), NID_subject_alt_name);
  }
  // Accepts the null stack of a request without names.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_EQ(requestedDNSNames(req.get()), c.dnsNames);
}

// The last case guards against names being joined into OpenSSL's text form:
// "a.example,DNS:b.example" must return as one name of 23 bytes, not as two names.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateCSRTest,
    ::testing::Values(CSRCase{"NoNames", "machine-0a1b", {}},
                      CSRCase{"TwoNamesInOrder", "web.mesh.example", {"web.mesh.example", "alias.mesh.example"}},
                      CSRCase{"AddressStaysDNSName", "host", {"10.1.2.3", "host.mesh.example"}},
                      CSRCase{"CommaStaysInOneName", "host", {"a.example,DNS:b.example"}}),
    [](const auto& info) { return info.param.name; });

// A valid DNS name is supplied, so the empty common name is the sole reason to fail; it is refused
// before a key is made.
TEST(GenerateCSR, EmptyCommonNameFails) {
  sys::Result<GeneratedCSR> got = GenerateCSR("", {"a.example"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "certs: common name is required");
}

// The é is the UTF-8 pair c3 a9, and c3 is already above the 7-bit range. The expected text also
// pins the prefix that GenerateCSR wraps around errors from building the request.
TEST(GenerateCSR, NonASCIIDNSNameFailsAsCreatingCSR) {
  sys::Result<GeneratedCSR> got = GenerateCSR("host", {"h\xc3\xa9.example"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "certs: creating CSR: \"hé.example\" cannot be encoded as an IA5String");
}

// The inputs are identical, so the difference can come only from the new key. The requests differ
// too, since each carries its own public key and signature.
TEST(GenerateCSR, TwoCallsGiveTwoKeys) {
  sys::Result<GeneratedCSR> a = GenerateCSR("same", {"same.example"});
  sys::Result<GeneratedCSR> b = GenerateCSR("same", {"same.example"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->KeyPEM, b->KeyPEM);
  EXPECT_NE(a->CSRPEM, b->CSRPEM);
}

// The request as the openssl tool sees it: its self-signature verifies, and
// the printout shows only the common name, the DNS names in order and Ed25519.
using OpenSSLToolTest = testing::TempDirTest;

TEST_F(OpenSSLToolTest, VerifiesAndShowsRequest) {
  sys::Result<GeneratedCSR> got = GenerateCSR("web.mesh.example", {"web.mesh.example", "10.9.8.7"});
  ASSERT_TRUE(got);
  // The local variable hides the member function of the same name even within its own initializer,
  // hence `this->`.
  const std::string path = this->path("req.pem");
  ASSERT_TRUE(sys::RealFileSystem().WriteFile(path, got->CSRPEM, 0600));
  // -noout suppresses the PEM copy, leaving the verification verdict and the text form. Both are
  // searched for in one combined output.
  sys::ProcessOutput out = sys::RealRunner().Run(
      sys::Context::Background(), sys::Command{"openssl", {"req", "-verify", "-noout", "-text", "-in", path}},
      sys::Capture::kCombined);
  ASSERT_TRUE(out.status) << out.output;
  EXPECT_NE(out.output.find("verify OK"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("Subject: CN = web.mesh.example\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("Public Key Algorithm: ED25519"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("Signature Algorithm: ED25519"), std::string::npos) << out.output;
  // The line feed right after the second name proves that the list ends there. The address-like
  // name must appear as DNS, not as an IP address.
  EXPECT_NE(out.output.find("DNS:web.mesh.example, DNS:10.9.8.7\n"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("IP Address"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace fenlo::certs
