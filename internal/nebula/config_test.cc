#include "internal/nebula/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sys/files.h"

namespace fenlo::nebula {
namespace {

const Bundle kBundle{"CA PEM", "CERT PEM", "KEY PEM", "pki:\n  ca: /etc/nebula/ca.crt\ntun:\n  dev: fenlo0\n"};

class NebulaInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenlo-nebula-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/etc/nebula";
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::filesystem::remove_all(root_);
  }
  mode_t modeOf(const std::string& name) { return sys::Stat(dir_ + "/" + name)->st_mode & 07777; }
  std::string root_, dir_;
  mode_t oldMask_ = 0;
};

TEST(NebulaValidateTest, FirstFailingTestDecides) {
  struct Case {
    Bundle b;
    std::string want;
  } cases[] = {
      {{"", "c", "k", ""}, "nebula: ca is required"},
      {{"a", "", "k", "x"}, "nebula: cert is required"},
      {{"a", "c", "", "x"}, "nebula: key is required"},
      {{"a", "c", "k", ""}, "nebula: config is required"},
      {{"a", "c", "k", "tun:\n  dev: x\n"}, "nebula: config missing required pki or tun block"},
      {{"a", "c", "k", "pki:\n"}, "nebula: config missing required pki or tun block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sys::Status st = validate(c.b.CA, c.b.Cert, c.b.Key, c.b.Config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  EXPECT_TRUE(validate("a", "c", "k", "# pki: in a comment\n# tun: too\n"));
}

TEST_F(NebulaInstallTest, WritesFourFilesByteForByteWithModes) {
  ASSERT_TRUE(Install(dir_, kBundle));
  EXPECT_EQ(*sys::ReadFile(dir_ + "/ca.crt"), "CA PEM");
  EXPECT_EQ(*sys::ReadFile(dir_ + "/host.crt"), "CERT PEM");
  EXPECT_EQ(*sys::ReadFile(dir_ + "/host.key"), "KEY PEM");
  EXPECT_EQ(*sys::ReadFile(dir_ + "/config.yml"), kBundle.Config);
  EXPECT_EQ(modeOf("ca.crt"), 0644u);
  EXPECT_EQ(modeOf("host.key"), 0600u);
  EXPECT_EQ(modeOf("config.yml"), 0644u);
  EXPECT_EQ(sys::Stat(dir_)->st_mode & 07777, 0755u);
  ASSERT_TRUE(Install(dir_, kBundle));  // twice: same files, no leftovers
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(NebulaInstallTest, KeyIsPrivateWhateverWasThereBefore) {
  ASSERT_TRUE(sys::MkdirAll(dir_));
  ASSERT_TRUE(sys::WriteFile(dir_ + "/host.key.tmp", "stale", 0644));
  ASSERT_TRUE(sys::WriteFile(dir_ + "/host.key", "old", 0644));
  ASSERT_EQ(modeOf("host.key"), 0644u);
  ASSERT_TRUE(Install(dir_, kBundle));
  EXPECT_EQ(modeOf("host.key"), 0600u);
  EXPECT_EQ(*sys::ReadFile(dir_ + "/host.key"), "KEY PEM");
  EXPECT_FALSE(sys::FileExists(dir_ + "/host.key.tmp"));
}

TEST_F(NebulaInstallTest, IncompleteBundleWritesNothing) {
  Bundle b = kBundle;
  b.Key.clear();
  sys::Status st = Install(dir_, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nebula: key is required");
  EXPECT_FALSE(sys::FileExists(dir_));
}

TEST_F(NebulaInstallTest, FailureNamesFileAndKeepsEarlierOnes) {
  // A non-empty directory where host.crt belongs makes its rename fail.
  ASSERT_TRUE(sys::MkdirAll(dir_ + "/host.crt/blocker"));
  ASSERT_TRUE(sys::WriteFile(dir_ + "/ca.crt", "old CA", 0644));
  sys::Status st = Install(dir_, kBundle);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("nebula: writing host.crt: ", 0), 0u) << st.error().text();
  EXPECT_EQ(*sys::ReadFile(dir_ + "/ca.crt"), "CA PEM");
  EXPECT_FALSE(sys::FileExists(dir_ + "/host.key"));
  EXPECT_FALSE(sys::FileExists(dir_ + "/host.crt.tmp"));
}

TEST_F(NebulaInstallTest, DirectoryFailureIsWrapped) {
  ASSERT_TRUE(sys::MkdirAll(root_ + "/etc"));
  ASSERT_TRUE(sys::WriteFile(dir_, "a file where the directory should be", 0644));
  sys::Status st = Install(dir_, kBundle);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("nebula: creating directory: ", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace fenlo::nebula
