/*
 * Exercises the renew-window check with a fake file system and a fake clock, so no real file or
 * real time is involved. The fixture issues a certificate with a chosen end of validity and stores
 * it under a fixed path; each test then sets the clock, the window or the file content and looks
 * at the result. The boundary cases depend on exact times, down to one nanosecond, while the
 * failure cases compare error texts including the path.
 */
#include <gtest/gtest.h>

#include "internal/certs/certs.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::certs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class ExpiringSoonTest : public ::testing::Test {
 protected:
  // A certificate file whose end of validity is notAfter (whole seconds).
  std::string certFile(sys::TimePoint notAfter) {
    // A new CA is made for each call. ExpiringSoon is not given the CA, so the result rests on the
    // dates alone.
    testing::CertTemplate tmpl;
    tmpl.commonName = "host.mesh.example";
    tmpl.notBefore = notAfter - hours(24 * 90);
    tmpl.notAfter = notAfter;
    const std::string file = "/etc/fenlo/tls/host.crt";
    fs_.Add(file, testing::IssueCert(tmpl, testing::NewCA("ca")).certPEM);
    return file;
  }
  testing::FakeFileSystem fs_;
  // Must stay declared before notAfter_, whose initializer reads clock_.now; members are
  // initialized in declaration order.
  testing::FakeClock clock_;
  // A whole second, so the certificate holds it exactly.
  const sys::TimePoint notAfter_ = clock_.now + hours(24 * 20);
};

// Times are given relative to the expiry. With now at expiry - 30 days + 1 ns and a window of 30
// days, the deadline is 1 ns past the expiry and the certificate is due. With now one hour after
// expiry and a window of -2 hours, the deadline falls one hour before it, so it is not.
TEST_F(ExpiringSoonTest, DueOnlyWhenNowPlusWindowIsStrictlyLater) {
  const std::string file = certFile(notAfter_);
  const std::chrono::nanoseconds window = hours(24 * 30);
  struct Case {
    const char* name;
    sys::TimePoint now;
    std::chrono::nanoseconds window;
    bool due;
  } cases[] = {
      {"deadline equals expiry", notAfter_ - window, window, false},
      {"expiry one second before deadline", notAfter_ - window + seconds(1), window, true},
      {"deadline one nanosecond later", notAfter_ - window + std::chrono::nanoseconds(1), window, true},
      {"zero window before expiry", notAfter_ - seconds(1), std::chrono::nanoseconds(0), false},
      {"zero window at expiry", notAfter_, std::chrono::nanoseconds(0), false},
      {"zero window after expiry", notAfter_ + seconds(1), std::chrono::nanoseconds(0), true},
      {"negative window moves deadline back", notAfter_ + hours(1), -hours(2), false},
  };
  for (const Case& c : cases) {
    // The one certificate is kept for every case; only the clock and the window change.
    clock_.now = c.now;
    sys::Result<Expiry> got = ExpiringSoon(fs_, clock_, file, c.window);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Due, c.due) << c.name;
    EXPECT_EQ(got->NotAfter, notAfter_) << c.name;
  }
}

// The certificate ends 20 days after the fake clock's time, so a window of 21 days reaches past
// the end and one of 19 days does not. Real time would give other answers.
TEST_F(ExpiringSoonTest, ReadsTheClock) {
  const std::string file = certFile(notAfter_);
  EXPECT_TRUE(ExpiringSoon(fs_, clock_, file, hours(24 * 21))->Due);
  EXPECT_FALSE(ExpiringSoon(fs_, clock_, file, hours(24 * 19))->Due);
}

// A valid certificate behind a key block is still refused, so the first block decides. The last
// case has the right label but content that is no certificate, which leads to the parse error
// instead.
TEST_F(ExpiringSoonTest, BadFilesFailWithPath) {
  const std::string certPEM = testing::NewCA("ca").certPEM;
  const std::string keyPEM = testing::NewEd25519KeyPEM();
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // "%s" stands for the path
  } cases[] = {
      {"key block first", keyPEM + certPEM, "certs: %s is not a valid certificate PEM"},
      {"no PEM at all", "not a certificate\n", "certs: %s is not a valid certificate PEM"},
      {"certificate label on garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "certs: parsing %s: "},
  };
  for (const Case& c : cases) {
    const std::string file = "/c.crt";
    fs_.Add(file, c.content);
    sys::Result<Expiry> got = ExpiringSoon(fs_, clock_, file, hours(1));
    ASSERT_FALSE(got) << c.name;
    std::string want = c.message;
    want.replace(want.find("%s"), 2, file);
    // Only the beginning is compared, because the parse error goes on with a cause that the table
    // does not spell out.
    EXPECT_EQ(got.error().text().substr(0, want.size()), want) << c.name << ": " << got.error().text();
  }
}

// Wrapping must add the path without losing the original error: callers can still recognize a
// missing file with Is.
TEST_F(ExpiringSoonTest, MissingFileKeepsCause) {
  const std::string file = "/missing.crt";
  sys::Result<Expiry> got = ExpiringSoon(fs_, clock_, file, hours(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "certs: reading " + file + ": open " + file + ": No such file or directory");
  EXPECT_TRUE(got.error().Is(sys::ErrNotExist));
}

TEST_F(ExpiringSoonTest, LaterBlocksAreIgnored) {
  const std::string file = certFile(notAfter_);
  // The old content is read before Add runs, so the file can be extended under its own path. The
  // added block has no end line and would not parse by itself.
  fs_.Add(file, *fs_.ReadFile(file) + "trailing text\n-----BEGIN JUNK-----\n");
  // Tests only that a result comes back, not whether the certificate is due.
  EXPECT_TRUE(ExpiringSoon(fs_, clock_, file, hours(1)));
}

}  // namespace
}  // namespace fenlo::certs
