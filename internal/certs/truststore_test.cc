/*
 * Exercises installing, reading and refreshing trust anchors on a fake host with its own file
 * system and command runner. Results are read back from the stored files, the ordered journal of
 * changes, and the runner's log of lookups and calls. The rule behind most tests is an order:
 * check the answer, record the owed refresh, write the anchor, run the tool, clear the record.
 * Failures are injected at different steps to show what the earlier steps left behind and that the
 * later ones did not run.
 */
#include <gtest/gtest.h>

#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

constexpr const char* kDebianDir = "/usr/local/share/ca-certificates";

// googletest builds a new fixture for each test, so files, scripted answers and the generated CA
// never carry over.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddDir(kDebianDir);
    // With update-ca-trust, the first candidate, absent, the lookup has to fall through to
    // Debian's tool, the one that takes --fresh.
    runner_.installed = {"update-ca-certificates"};
    fake_.clock.now = std::chrono::system_clock::now();  // the test CAs are valid from an hour ago
  }
  testing::FakeHost fake_;
  // fs_ and runner_ are references into fake_, so fake_ has to stay declared before them.
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeRunner& runner_ = fake_.runner;
  const sys::Context ctx_ = sys::Context::Background();
  const std::string caPEM_ = testing::NewCA("Fleet Root CA").certPEM;
};

TEST_F(TrustStoreTest, TheAnchorIsTheCertificateAloneWithMode0644) {
  // Text around the block is dropped: only the certificate is written.
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", "# Fleet Root CA\n" + caPEM_ + "\n"));
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/fenlo-root-ca.crt")->data, caPEM_);
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/fenlo-root-ca.crt")->mode, 0644u);

  EXPECT_EQ(*ReadTrustAnchor(fake_.host, "fenlo-root-ca.crt"), caPEM_);
  // An anchor that isn't there is a success with an empty string, so absence shows in the value
  // and not in the result.
  sys::Result<std::string> missing = ReadTrustAnchor(fake_.host, "fenlo-web-root-ca.crt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

TEST_F(TrustStoreTest, RewriteTruncatesExistingAnchor) {
  // The old file is longer and has a stricter mode than the new one, so leftover bytes or a kept
  // 0600 would show.
  fs_.Add("/usr/local/share/ca-certificates/a.crt", std::string(10000, 'x'), 0600);
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "a.crt", caPEM_));
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/a.crt")->data, caPEM_);
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/a.crt")->mode, 0644u);
}

TEST_F(TrustStoreTest, SystemDirectoryIsRefreshedWithTheFirstToolFound) {
  ASSERT_TRUE(InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_));
  // The refresh is owed before the anchor changes, and no longer once it ran.
  EXPECT_EQ(testing::OutsideLedger(fs_.journal), (std::vector<std::string>{
                             "replace /var/lib/fenlo/trust-refresh.owed 0644",
                             "replace /usr/local/share/ca-certificates/fenlo-root-ca.crt 0644",
                             "remove /var/lib/fenlo/trust-refresh.owed",
                         }));
  // The search goes in order of preference and stops at the first hit; both names appear because
  // the first isn't installed.
  EXPECT_EQ(runner_.lookups, (std::vector<std::string>{"update-ca-trust", "update-ca-certificates"}));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates"}));

  // A refresh is never cut short by the caller's stop: a half-rebuilt
  // system bundle is worse than a late one.
  runner_.calls.clear();
  const sys::Context stopped = sys::Context::Background().WithCancel();
  // RefreshTrustStore hands the runner ctx.WithoutCancel(), so even a context cancelled beforehand
  // doesn't keep the tool from running.
  stopped.Cancel();
  ASSERT_TRUE(InstallTrustAnchorNamed(stopped, fake_.host, "fenlo-root-ca.crt", caPEM_));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates"}));
}

// A refresh that failed stays owed, though the anchor is current, until a
// later one succeeds.
TEST_F(TrustStoreTest, FailedRefreshIsOwedUntilOneSucceeds) {
  // The star reads the value: false here is a successful answer that nothing was owed, unlike the
  // failed results below.
  ASSERT_FALSE(*RunOwedRefresh(ctx_, fake_.host));
  EXPECT_TRUE(runner_.calls.empty()) << "nothing owed, nothing run";

  runner_.On("update-ca-certificates", "", testing::FakeRunner::ExitStatus(1));
  sys::Result<std::string> failed = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
  // The write comes before the refresh and isn't rolled back, so the new anchor is on disk while
  // the marker still asks for a refresh.
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/fenlo-root-ca.crt")->data, caPEM_);
  EXPECT_TRUE(fs_.Exists(fleet::TrustRefreshOwedPath));

  sys::Result<bool> again = RunOwedRefresh(ctx_, fake_.host);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "exit status 1");
  EXPECT_TRUE(fs_.Exists(fleet::TrustRefreshOwedPath));

  // With the scripted exit status gone the tool succeeds, the marker goes, and the last call finds
  // nothing to do.
  runner_.answers.erase("update-ca-certificates");
  runner_.calls.clear();
  EXPECT_TRUE(*RunOwedRefresh(ctx_, fake_.host));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates"}));
  EXPECT_FALSE(fs_.Exists(fleet::TrustRefreshOwedPath));
  EXPECT_FALSE(*RunOwedRefresh(ctx_, fake_.host));
}

// No tool on the search path (cron's PATH has no /usr/sbin) refreshes
// nothing: an error naming the tools looked for, for each caller alike, and
// the refresh stays owed until a tool ran and succeeded.
TEST_F(TrustStoreTest, NoRefreshToolIsAFailureAndStaysOwed) {
  runner_.installed.clear();
  const std::string want =
      "certs: no trust store refresh tool found on the search path (looked for update-ca-trust, "
      "update-ca-certificates)";
  sys::Result<std::string> installed = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Is(ErrNoRefreshTool));
  EXPECT_EQ(installed.error().text(), want);
  EXPECT_TRUE(fs_.Exists(fleet::TrustRefreshOwedPath));

  // The retry and the direct call fail at the same lookup, before a command is run, so the marker
  // left by the install survives them.
  sys::Result<bool> owed = RunOwedRefresh(ctx_, fake_.host);
  ASSERT_FALSE(owed);
  EXPECT_EQ(owed.error().text(), want);
  sys::Status fresh = RefreshTrustStore(ctx_, fake_.host, Refresh::kFresh);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), want);
  EXPECT_TRUE(fs_.Exists(fleet::TrustRefreshOwedPath));
  EXPECT_TRUE(runner_.calls.empty());

  runner_.installed = {"update-ca-certificates"};
  ASSERT_TRUE(RefreshTrustStore(ctx_, fake_.host, Refresh::kFresh));
  // Refresh::kFresh adds the flag for this tool; a plain install runs the same tool without it.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"update-ca-certificates --fresh"}));
  EXPECT_FALSE(fs_.Exists(fleet::TrustRefreshOwedPath));
}

// Without the record of the owed refresh the anchor is not changed: a kill
// after the change could otherwise lose the refresh.
TEST_F(TrustStoreTest, NoRecordNoAnchorChange) {
  fs_.AddDir("/usr/local/share/ca-certificates");
  // Only the marker's path is made to fail. The anchor itself could be written, so its absence
  // shows that the install stopped at the record.
  fs_.Fail("write", fleet::TrustRefreshOwedPath, sys::Error::FromErrno("open", "/var/lib/fenlo/x.tmp", EROFS));
  sys::Result<std::string> st = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "certs: recording the owed trust store refresh: open /var/lib/fenlo/x.tmp: Read-only file system");
  EXPECT_FALSE(fs_.Exists("/usr/local/share/ca-certificates/fenlo-root-ca.crt"));
  EXPECT_TRUE(runner_.calls.empty());
}

// The check itself is anchor_test's; here: a refusal changes nothing.
TEST_F(TrustStoreTest, RefusedAnswerLeavesTheInstalledAnchor) {
  fs_.Add("/usr/local/share/ca-certificates/fenlo-root-ca.crt", caPEM_);
  const std::string other = testing::NewCA("Other").certPEM;
  // Two certificates in one answer: the count is checked before the directory is looked up or
  // anything is written.
  sys::Result<std::string> st = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_ + other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAnchorRefused));
  EXPECT_EQ(st.error().text(), "certs: anchor refused: 2 PEM blocks, not exactly one certificate");
  EXPECT_EQ(fs_.Find("/usr/local/share/ca-certificates/fenlo-root-ca.crt")->data, caPEM_);
  // An empty journal also rules out the owed marker: a refused answer must not cause a later
  // refresh.
  EXPECT_TRUE(fs_.journal.empty());
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(TrustStoreTest, WriteFailureIsWrapped) {
  // The marker is already written when this fails, and the install returns before the refresh, so
  // the refresh stays owed.
  fs_.Fail("write", "/usr/local/share/ca-certificates/a.crt",
           sys::Error::FromErrno("open", "/usr/local/share/ca-certificates/a.crt.tmp", ENOSPC));
  sys::Result<std::string> st = InstallTrustAnchorNamed(ctx_, fake_.host, "a.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "certs: writing trust anchor: open /usr/local/share/ca-certificates/a.crt.tmp: No space left on device");
  // The failed replacement leaves no partial file, so the read reports a missing anchor.
  EXPECT_EQ(*ReadTrustAnchor(fake_.host, "a.crt"), "");
}

TEST_F(TrustStoreTest, DirectoryChoiceOrder) {
  const std::string p11 = "/etc/ca-certificates/trust-source/anchors";
  const std::string debian = "/usr/local/share/ca-certificates";
  // The p11-kit directory wins when both exist, and having neither gives an empty string rather
  // than an error.
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {{p11, debian}, p11},
      {{debian}, debian},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The fixture's host already has Debian's directory, which would spoil the row without one, so
    // each row gets its own host.
    testing::FakeHost fake;
    for (const std::string& dir : c.existing) fake.files.AddDir(dir);
    EXPECT_EQ(trustDir(fake.host), c.want);
  }
}

TEST_F(TrustStoreTest, NoAnchorDirectory) {
  fs_.dirs.erase(kDebianDir);
  sys::Result<std::string> st = InstallTrustAnchorNamed(ctx_, fake_.host, "fenlo-root-ca.crt", caPEM_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certs: no known trust anchor directory");
  EXPECT_TRUE(runner_.calls.empty());
  // Reading treats a missing directory like a missing anchor, while the install above fails for
  // want of a place to write.
  sys::Result<std::string> read = ReadTrustAnchor(fake_.host, "fenlo-root-ca.crt");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST_F(TrustStoreTest, ReadErrorOtherThanMissingIsReturned) {
  fs_.AddDir("/usr/local/share/ca-certificates/dir.crt");  // reading a directory fails
  // Only a not-found error turns into an empty string; otherwise an unreadable anchor would be
  // taken for an absent one.
  EXPECT_FALSE(ReadTrustAnchor(fake_.host, "dir.crt"));
}

}  // namespace
}  // namespace fenlo::certs
