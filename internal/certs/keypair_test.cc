#include <gtest/gtest.h>

#include "internal/certs/keypair.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

testing::CertTemplate clientTemplate(const std::string& cn) {
  testing::CertTemplate tmpl;
  tmpl.commonName = cn;
  tmpl.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  tmpl.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  tmpl.usage = testing::CertTemplate::Usage::kClient;
  return tmpl;
}

class KeyPairTest : public ::testing::Test {
 protected:
  testing::PEMPair root_ = testing::NewCA("Fleet Root CA");
};

TEST_F(KeyPairTest, ParsesChainLeafFirstWithMatchingKey) {
  testing::CertTemplate interTemplate = clientTemplate("Fleet Issuing CA");
  interTemplate.isCA = true;
  testing::PEMPair inter = testing::IssueCert(interTemplate, root_);
  testing::PEMPair leaf = testing::IssueCert(clientTemplate("machine-1"), inter);

  // Text around the blocks is skipped; a key block in the certificate input
  // is not part of the chain.
  sys::Result<KeyPair> pair =
      KeyPair::Parse("leaf:\n" + leaf.certPEM + leaf.keyPEM + inter.certPEM + "end\n", "key:\n" + leaf.keyPEM);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->Subject(), "CN=machine-1");
  EXPECT_EQ(pair->ChainPEM(), leaf.certPEM + inter.certPEM);
  EXPECT_EQ(pair->KeyPEM(), leaf.keyPEM);
  EXPECT_EQ(EVP_PKEY_get_id(pair->PrivateKey()), EVP_PKEY_ED25519);
}

TEST_F(KeyPairTest, RefusesBadInput) {
  testing::PEMPair leaf = testing::IssueCert(clientTemplate("machine-1"), root_);
  testing::PEMPair other = testing::IssueCert(clientTemplate("machine-2"), root_);
  struct Case {
    std::string certPEM;
    std::string keyPEM;
    std::string message;  // prefix
  } cases[] = {
      {leaf.certPEM, other.keyPEM, "certs: private key does not match certificate"},
      {"", leaf.keyPEM, "certs: no certificate PEM block in certificate input"},
      {leaf.keyPEM, leaf.keyPEM, "certs: no certificate PEM block in certificate input"},
      {leaf.certPEM, "", "certs: no private key PEM block in key input"},
      {leaf.certPEM, leaf.certPEM, "certs: no private key PEM block in key input"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", leaf.keyPEM, "certs: parsing certificate: "},
      {leaf.certPEM, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "certs: parsing private key: "},
  };
  for (const Case& c : cases) {
    sys::Result<KeyPair> pair = KeyPair::Parse(c.certPEM, c.keyPEM);
    ASSERT_FALSE(pair) << c.message;
    EXPECT_EQ(pair.error().text().substr(0, c.message.size()), c.message) << pair.error().text();
  }
}

TEST_F(KeyPairTest, LoadsFromFiles) {
  testing::PEMPair leaf = testing::IssueCert(clientTemplate("machine-1"), root_);
  testing::FakeFileSystem fs;
  fs.Add("/tls/client.crt", leaf.certPEM);
  fs.Add("/tls/client.key", leaf.keyPEM, 0600);
  sys::Result<KeyPair> pair = KeyPair::Load(fs, "/tls/client.crt", "/tls/client.key");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->Subject(), "CN=machine-1");

  sys::Result<KeyPair> missing = KeyPair::Load(fs, "/tls/client.crt", "/tls/absent.key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sys::ErrNotExist));
  EXPECT_EQ(missing.error().text(), "open /tls/absent.key: No such file or directory");
}

}  // namespace
}  // namespace fenlo::certs
