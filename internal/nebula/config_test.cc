/*
 * Runs Install against a fake file system, with a real Ledger on the same fake host. The tests
 * check three things: the files' bytes and modes, the fake's journal of changes in order, and the
 * entries the ledger recorded. Failures are planted in the fake to see what was already written by
 * then and how the error is worded.
 */
#include "internal/nebula/config.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::nebula {
namespace {

// Install asks of the first three only that they are not empty; the configuration must hold both
// "pki:" and "tun:" to be accepted.
const Bundle kBundle{"CA PEM", "CERT PEM", "KEY PEM", "pki:\n  ca: /etc/nebula/ca.crt\ntun:\n  dev: fenlo0\n"};
constexpr const char* kDir = "/etc/nebula";

class NebulaInstallTest : public ::testing::Test {
 protected:
  // For an absent file this gives a marker with mode 0, so a comparison fails with a readable
  // value and no null pointer is followed. The marker is static because a reference to it is
  // returned.
  const testing::FakeFileSystem::File& file(const std::string& name) {
    static const testing::FakeFileSystem::File missing{"<missing>", 0};
    const testing::FakeFileSystem::File* f = fs_.Find(std::string(kDir) + "/" + name);
    return f != nullptr ? *f : missing;
  }
  sys::Result<bool> install(const Bundle& bundle) { return Install(fs_, ledger_, kDir, bundle); }
  testing::FakeHost host_;
  // The same files the ledger writes to through host_, so Install's own reads see what the ledger
  // wrote. host_ has to be declared first, as both members after it refer to it.
  testing::FakeFileSystem& fs_ = host_.files;
  ledger::Ledger ledger_{host_.host};
};

TEST_F(NebulaInstallTest, AnIncompleteBundleIsRefusedByTheFirstFailingTestAndNothingWritten) {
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
    sys::Result<bool> st = install(c.b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // Not even the directory was made. The journal is not cleared between cases, so a change by an
    // earlier one would show up too.
    EXPECT_EQ(fs_.journal, std::vector<std::string>{});
  }
  // Nothing is parsed: the words count even in a comment.
  EXPECT_TRUE(install({"a", "c", "k", "# pki: in a comment\n# tun: too\n"}));
}

TEST_F(NebulaInstallTest, WritesFourFilesByteForByteWithModesRecordedThenOnlyWhatChanged) {
  // The fallback is the opposite of what is expected, here and below, so an error cannot pass for
  // the right answer.
  ASSERT_EQ(install(kBundle).value_or(false), true);
  EXPECT_EQ(file("ca.crt").data, "CA PEM");
  EXPECT_EQ(file("host.crt").data, "CERT PEM");
  EXPECT_EQ(file("host.key").data, "KEY PEM");
  EXPECT_EQ(file("config.yml").data, kBundle.Config);
  EXPECT_EQ(testing::OutsideLedger(fs_.journal), (std::vector<std::string>{
                             "mkdir /etc/nebula",
                             "replace /etc/nebula/ca.crt 0644",
                             "replace /etc/nebula/host.crt 0644",
                             "replace /etc/nebula/host.key 0600",
                             "replace /etc/nebula/config.yml 0644",
                         }));
  const std::vector<ledger::Entry> recorded = *ledger_.Entries();
  ASSERT_EQ(recorded.size(), 4u);
  // Entries stand in the order of writing, so index 2 is the third name in BundleFileNames.
  EXPECT_EQ(recorded[2].Target, "/etc/nebula/host.key");
  EXPECT_EQ(recorded[2].Written, ledger::Digest("KEY PEM"));

  fs_.journal.clear();
  EXPECT_EQ(install(kBundle).value_or(true), false);  // twice: nothing to write, no leftovers
  // The whole journal is compared this time, the ledger's own files included: with equal bytes
  // Install does not call the ledger, and making a directory that exists leaves no line.
  EXPECT_EQ(fs_.journal, std::vector<std::string>{});
  EXPECT_EQ(*fs_.List(kDir), (std::vector<std::string>{"ca.crt", "config.yml", "host.crt", "host.key"}));
  Bundle renewed = kBundle;
  renewed.Cert = "NEW CERT PEM";
  EXPECT_EQ(install(renewed).value_or(false), true);
  // Of the four files only the one whose bytes changed is replaced.
  EXPECT_EQ(testing::OutsideLedger(fs_.journal), std::vector<std::string>{"replace /etc/nebula/host.crt 0644"});
}

TEST_F(NebulaInstallTest, KeyIsPrivateWhateverWasThereBefore) {
  fs_.Add("/etc/nebula/host.key.tmp", "stale", 0644);
  fs_.Add("/etc/nebula/host.key", "old", 0644);
  ASSERT_TRUE(install(kBundle));
  // The old key was 0644, so the mode has to come from Install's options and not from the file
  // being replaced.
  EXPECT_EQ(file("host.key").mode, 0600u);
  EXPECT_EQ(file("host.key").data, "KEY PEM");
  // A leftover temporary file is never reused, nor removed: it may be
  // another writer's.
  EXPECT_EQ(file("host.key.tmp").data, "stale");
}

TEST_F(NebulaInstallTest, IncompleteBundleWritesNothing) {
  Bundle b = kBundle;
  b.Key.clear();
  sys::Result<bool> st = install(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nebula: key is required");
  EXPECT_TRUE(fs_.journal.empty());
  // The bundle is refused before the ledger is reached, so no entry was begun either.
  EXPECT_TRUE(ledger_.Entries()->empty());
}

TEST_F(NebulaInstallTest, FailureNamesFileAndKeepsEarlierOnes) {
  // An older CA is planted so that the write which succeeds has an original to keep.
  fs_.Add("/etc/nebula/ca.crt", "old CA");
  // host.crt is the second of the four files, so the failure falls after one write and before two
  // others.
  fs_.Fail("write", "/etc/nebula/host.crt",
           sys::Error("rename /etc/nebula/host.crt.tmp /etc/nebula/host.crt: Is a directory"));
  sys::Result<bool> st = install(kBundle);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix: the wrapping must name the file, while the rest of
  // the text comes from the layers below.
  EXPECT_EQ(st.error().text().rfind("nebula: writing host.crt: ", 0), 0u) << st.error().text();
  EXPECT_EQ(file("ca.crt").data, "CA PEM");
  // The key comes after the certificate, so it was never tried.
  EXPECT_FALSE(fs_.Exists("/etc/nebula/host.key"));
  // The CA written is recorded with the original it replaced; the failed
  // file is not recorded at all.
  const std::vector<ledger::Entry> recorded = *ledger_.Entries();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Target, "/etc/nebula/ca.crt");
  EXPECT_EQ(fs_.Find(recorded[0].KeptCopy)->data, "old CA");
  EXPECT_FALSE(fs_.Exists("/etc/nebula/host.crt.tmp"));
}

TEST_F(NebulaInstallTest, DirectoryFailureIsWrapped) {
  // A plain file in the directory's place makes MkdirAll fail, so the error carries the
  // directory's prefix and not that of a bundle file.
  fs_.Add(kDir, "a file where the directory should be");
  sys::Result<bool> st = install(kBundle);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("nebula: creating directory: ", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace fenlo::nebula
