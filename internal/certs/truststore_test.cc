#include <gtest/gtest.h>

#include "internal/certs/certs.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

constexpr const char* kTestDir = "/test/anchors";

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddDir(kTestDir);
    runner_.installed = {"update-ca-trust", "update-ca-certificates"};
    fake_.env.Set("FENLO_TEST_TRUST_DIR", kTestDir);
  }
  testing::FakeHost fake_;
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeRunner& runner_ = fake_.runner;
  const sys::Context ctx_ = sys::Context::Background();
  const std::string caPEM_ = testing::NewCA("Fleet Root CA").certPEM;
};

TEST_F(TrustStoreTest, TestDirGetsFileWithMode0644AndNoToolRuns) {
  // Text before the block is skipped by the check and kept in the file.
  const std::string pem = "# Fleet Root CA\n" + caPEM_;
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", pem));
  EXPECT_EQ(fs_.Find("/test/anchors/fenlo-root-ca.crt")->data, pem);
  EXPECT_EQ(fs_.Find("/test/anchors/fenlo-root-ca.crt")->mode, 0644u);
  EXPECT_TRUE(runner_.lookups.empty());
  EXPECT_TRUE(runner_.calls.empty());

  EXPECT_EQ(*ReadTrustAnchor(fake_.host, "fenlo-root-ca.crt"), pem);
  sys::Result<std::string> missing = ReadTrustAnchor(fake_.host, "fenlo-web-root-ca.crt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

TEST_F(TrustStoreTest, RewriteTruncatesExistingAnchor) {
  fs_.Add("/test/anchors/a.crt", std::string(10000, 'x'), 0600);
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "a.crt", caPEM_));
  EXPECT_EQ(fs_.Find("/test/anchors/a.crt")->data, caPEM_);
}

TEST_F(TrustStoreTest, SystemDirectoryIsRefreshedWithTheFirstToolFound) {
  fake_.env = sys::Environment();
  fs_.AddDir("/usr/local/share/ca-certificates");
  runner_.installed = {"update-ca-certificates"};
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_));
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{"replace /usr/local/share/ca-certificates/fenlo-root-ca.crt 0644"}));
  EXPECT_EQ(runner_.lookups, (std::vector<std::string>{"update-ca-trust", "update-ca-certificates"}));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates"}));

  // A refresh is never cut short by the caller's stop: a half-rebuilt
  // system bundle is worse than a late one.
  runner_.calls.clear();
  const sys::Context stopped = sys::Context::Background().WithCancel();
  stopped.Cancel();
  ASSERT_TRUE(InstallTrustAnchorNamed(stopped, fake_.host, "fenlo-root-ca.crt", caPEM_));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates"}));

  runner_.On("update-ca-certificates", "", testing::FakeRunner::ExitStatus(1));
  sys::Status failed = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
}

TEST_F(TrustStoreTest, NonCertificateBytesAreRefusedAndNothingWritten) {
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
    sys::Status st = InstallTrustAnchorNamed(ctx_, fake_.host, "bad.crt", c.pem);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(validateCertPEM(c.pem).error().text(), c.message);
    EXPECT_FALSE(fs_.Exists("/test/anchors/bad.crt"));
  }
}

TEST_F(TrustStoreTest, WriteFailureIsWrapped) {
  fake_.env.Set("FENLO_TEST_TRUST_DIR", "/test/absent");
  sys::Status st = InstallTrustAnchorNamed(ctx_, fake_.host, "a.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certs: writing trust anchor: open /test/absent/a.crt.tmp: No such file or directory");
  // No directory is created, and reading from it is "nothing there".
  EXPECT_FALSE(fs_.Exists("/test/absent"));
  EXPECT_EQ(*ReadTrustAnchor(fake_.host, "a.crt"), "");
}

TEST_F(TrustStoreTest, DirectoryChoiceOrder) {
  fake_.env = sys::Environment();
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
    testing::FakeHost fake;
    for (const std::string& dir : c.existing) fake.files.AddDir(dir);
    EXPECT_EQ(trustDir(fake.host), c.want);
  }
  testing::FakeHost fake;
  fake.files.AddDir(debian);
  fake.env.Set("FENLO_TEST_TRUST_DIR", "");  // empty counts as unset
  EXPECT_EQ(trustDir(fake.host), debian);
  fake.env.Set("FENLO_TEST_TRUST_DIR", kTestDir);
  EXPECT_EQ(trustDir(fake.host), kTestDir);
}

TEST_F(TrustStoreTest, NoAnchorDirectory) {
  fake_.env = sys::Environment();
  sys::Status st = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certs: no known trust anchor directory");
  EXPECT_TRUE(runner_.calls.empty());
  sys::Result<std::string> read = ReadTrustAnchor(fake_.host, "fenlo-root-ca.crt");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST_F(TrustStoreTest, ReadErrorOtherThanMissingIsReturned) {
  fs_.AddDir("/test/anchors/dir.crt");  // reading a directory fails
  EXPECT_FALSE(ReadTrustAnchor(fake_.host, "dir.crt"));
}

}  // namespace
}  // namespace fenlo::certs
