#include "internal/certs/pairfile.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

class PairFileTest : public ::testing::Test {
 protected:
  PairFileTest() {
    fs_.AddDir("/tls");
    testing::CertTemplate tmpl;
    tmpl.commonName = "machine";
    tmpl.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
    tmpl.notAfter = tmpl.notBefore + std::chrono::hours(48);
    oldPair_ = testing::IssueCert(tmpl);
    newPair_ = testing::IssueCert(tmpl);
    fs_.Add(kCrt, oldPair_.certPEM);
    fs_.Add(kKey, oldPair_.keyPEM, 0600);
  }
  std::string read(const std::string& p) { return fs_.ReadFile(p).value_or(""); }

  const std::string kKey = "/tls/client.key", kCrt = "/tls/client.crt";
  testing::FakeFileSystem fs_;
  testing::PEMPair oldPair_, newPair_;
};

TEST_F(PairFileTest, WriteReplacesBothAndClearsOldLeftovers) {
  fs_.Add("/tls/client.key.tmp", "a half-written key from an old crash", 0644);
  fs_.Add("/tls/client.crt.77.tmp", "stale");
  ASSERT_TRUE(WritePair(fs_, kKey, newPair_.keyPEM, kCrt, newPair_.certPEM));
  EXPECT_EQ(read(kKey), newPair_.keyPEM);
  EXPECT_EQ(read(kCrt), newPair_.certPEM);
  EXPECT_EQ(fs_.Find(kKey)->mode, 0600u);
  EXPECT_EQ(fs_.Find(kCrt)->mode, 0644u);
  EXPECT_EQ(*fs_.List("/tls"), (std::vector<std::string>{"client.crt", "client.key"}));
}

// Killed between the two renames: the new key beside the old certificate.
// The next load finishes the replacement; nothing else could, since the
// machine needs a working pair to ask for another.
TEST_F(PairFileTest, LoadFinishesAnInterruptedReplacement) {
  fs_.Fail("rename", "/tls/client.crt.2.tmp", sys::Error("killed"));
  ASSERT_FALSE(WritePair(fs_, kKey, newPair_.keyPEM, kCrt, newPair_.certPEM));
  sys::Result<KeyPair> broken = KeyPair::Load(fs_, kCrt, kKey);
  ASSERT_FALSE(broken);
  ASSERT_TRUE(broken.error().Is(ErrKeyMismatch));

  fs_ = [this] {
    testing::FakeFileSystem fresh;
    fresh.AddDir("/tls");
    for (const auto& [path, file] : fs_.files) fresh.Add(path, file.data, file.mode);
    return fresh;
  }();  // the same files, the failure gone
  fs_.journal.clear();
  sys::Result<KeyPair> pair = LoadPair(fs_, kCrt, kKey);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(read(kCrt), newPair_.certPEM);
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{"rename /tls/client.crt.2.tmp /tls/client.crt", "syncdir /tls"}));
}

TEST_F(PairFileTest, LoadFinishesWithAKeyLeftOverAndRefusesWhatNothingFinishes) {
  // The reverse order of an older writer: the certificate renamed, the key not.
  fs_.Add(kCrt, newPair_.certPEM);
  fs_.Add("/tls/client.key.5.tmp", oldPair_.keyPEM, 0600);  // another key: no match
  fs_.Add("/tls/client.key.tmp", newPair_.keyPEM, 0600);
  sys::Result<KeyPair> pair = LoadPair(fs_, kCrt, kKey);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(read(kKey), newPair_.keyPEM);

  fs_.Add(kKey, oldPair_.keyPEM, 0600);
  sys::Result<KeyPair> stuck = LoadPair(fs_, kCrt, kKey);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Is(ErrKeyMismatch));
  EXPECT_EQ(stuck.error().text(),
            "/tls/client.crt and /tls/client.key do not belong together, and no interrupted replacement finishes "
            "them: certs: private key does not match certificate");
}

TEST(EncryptedKeyTest, RefusedWithoutAPrompt) {
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAg=\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  sys::Result<KeyPair> pair = KeyPair::Parse(testing::NewCA("x").certPEM, encrypted);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "certs: encrypted private keys are not supported");
}

}  // namespace
}  // namespace fenlo::certs
