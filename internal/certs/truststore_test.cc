#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <optional>

#include "internal/certs/certs.h"
#include "tests/support/tempdir.h"
#include "internal/sys/files.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

// A host whose directory probe answers from a list and which records every
// tool lookup and run instead of touching the machine.
struct FakeHost {
  std::vector<std::string> existing;
  std::vector<std::string> lookups;
  std::vector<std::string> runs;
  TrustStoreHost host() {
    return TrustStoreHost{
        [this](const std::string& p) { return std::find(existing.begin(), existing.end(), p) != existing.end(); },
        [this](const std::string& program) -> sys::Result<std::string> {
          lookups.push_back(program);
          return "/usr/bin/" + program;
        },
        [this](const sys::Command& cmd) {
          runs.push_back(sys::CommandLine(cmd));
          return sys::Status();
        },
    };
  }
};

class TrustStoreTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (const char* old = std::getenv("FENLO_TEST_TRUST_DIR")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("FENLO_TEST_TRUST_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("FENLO_TEST_TRUST_DIR");
    }
    TempDirTest::TearDown();
  }
  std::optional<std::string> saved_;
  const std::string caPEM_ = testing::NewCA("Fleet Root CA").certPEM;
};

TEST_F(TrustStoreTest, TestDirGetsFileWithMode0644AndNoToolRuns) {
  setenv("FENLO_TEST_TRUST_DIR", dir_.c_str(), 1);
  FakeHost fake;
  // Text before the block is skipped by the check and kept in the file.
  const std::string pem = "# Fleet Root CA\n" + caPEM_;
  ASSERT_TRUE(InstallTrustAnchorNamed("fenlo-root-ca.crt", pem, fake.host()));
  EXPECT_EQ(*sys::ReadFile(path("fenlo-root-ca.crt")), pem);
  EXPECT_EQ(sys::Stat(path("fenlo-root-ca.crt"))->st_mode & 07777, 0644u);
  EXPECT_TRUE(fake.lookups.empty());
  EXPECT_TRUE(fake.runs.empty());

  EXPECT_EQ(*ReadTrustAnchor("fenlo-root-ca.crt", fake.host()), pem);
  sys::Result<std::string> missing = ReadTrustAnchor("fenlo-web-root-ca.crt", fake.host());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

TEST_F(TrustStoreTest, RewriteTruncatesExistingAnchor) {
  setenv("FENLO_TEST_TRUST_DIR", dir_.c_str(), 1);
  ASSERT_TRUE(sys::WriteFile(path("a.crt"), std::string(10000, 'x'), 0600));
  ASSERT_TRUE(InstallTrustAnchorNamed("a.crt", caPEM_));
  EXPECT_EQ(*sys::ReadFile(path("a.crt")), caPEM_);
}

TEST_F(TrustStoreTest, NonCertificateBytesAreRefusedAndNothingWritten) {
  setenv("FENLO_TEST_TRUST_DIR", dir_.c_str(), 1);
  struct Case {
    std::string pem;
    std::string message;
  } cases[] = {
      {"", "certs: expected certificate PEM block, got no valid PEM"},
      {"just text\n", "certs: expected certificate PEM block, got no valid PEM"},
      {testing::NewEd25519KeyPEM() + caPEM_, "certs: expected CERTIFICATE block, got \"PRIVATE KEY\""},
      {"-----BEGIN X\tY-----\nAAAA\n-----END X\tY-----\n", "certs: expected CERTIFICATE block, got \"X\\tY\""},
  };
  for (const Case& c : cases) {
    sys::Status st = InstallTrustAnchorNamed("bad.crt", c.pem);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(validateCertPEM(c.pem).error().text(), c.message);
    EXPECT_FALSE(sys::FileExists(path("bad.crt")));
  }
}

TEST_F(TrustStoreTest, WriteFailureIsWrapped) {
  const std::string missingDir = path("absent");
  setenv("FENLO_TEST_TRUST_DIR", missingDir.c_str(), 1);
  sys::Status st = InstallTrustAnchorNamed("a.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certs: writing trust anchor: open " + missingDir + "/a.crt: No such file or directory");
  // No directory is created, and reading from it is "nothing there".
  EXPECT_FALSE(sys::FileExists(missingDir));
  EXPECT_EQ(*ReadTrustAnchor("a.crt"), "");
}

TEST_F(TrustStoreTest, DirectoryChoiceOrder) {
  unsetenv("FENLO_TEST_TRUST_DIR");
  const std::string p11 = "/etc/ca-certificates/trust-source/anchors";
  const std::string debian = "/usr/local/share/ca-certificates";
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {{p11, debian}, p11},
      {{debian}, debian},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakeHost fake;
    fake.existing = c.existing;
    EXPECT_EQ(trustDir(fake.host()), c.want);
  }
  setenv("FENLO_TEST_TRUST_DIR", "", 1);  // empty counts as unset
  FakeHost fake;
  fake.existing = {debian};
  EXPECT_EQ(trustDir(fake.host()), debian);
  setenv("FENLO_TEST_TRUST_DIR", dir_.c_str(), 1);
  EXPECT_EQ(trustDir(fake.host()), dir_);
}

TEST_F(TrustStoreTest, NoAnchorDirectory) {
  unsetenv("FENLO_TEST_TRUST_DIR");
  FakeHost fake;
  sys::Status st = InstallTrustAnchorNamed("fenlo-root-ca.crt", caPEM_, fake.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certs: no known trust anchor directory");
  EXPECT_TRUE(fake.runs.empty());
  sys::Result<std::string> read = ReadTrustAnchor("fenlo-root-ca.crt", fake.host());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST_F(TrustStoreTest, ReadErrorOtherThanMissingIsReturned) {
  setenv("FENLO_TEST_TRUST_DIR", dir_.c_str(), 1);
  ASSERT_TRUE(sys::MkdirAll(path("dir.crt")));  // reading a directory fails
  EXPECT_FALSE(ReadTrustAnchor("dir.crt"));
}

}  // namespace
}  // namespace fenlo::certs
