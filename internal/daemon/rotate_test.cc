/*
 * Runs the rotator over a fake file system, clock and signer, and checks the report, the joined
 * error, the signing calls and the files left behind. A test stages a server and a client pair
 * with chosen expiry times, runs one pass through the fixture's rotate, then reads the fixture's
 * recordings. Most tests keep one pair far from expiry or make both due, so that the number and
 * order of signing calls is known beforehand. The last two tests leave the rotator out and call
 * WritePair and readCertSANs directly.
 */
#include "internal/daemon/rotate.h"

#include "internal/certs/certificate.h"
#include "internal/certs/pairfile.h"

#include <gtest/gtest.h>

#include "internal/certs/keypair.h"
#include "internal/daemon/fakes_test.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::daemon {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using TimePoint = sys::TimePoint;

constexpr auto kDay = hours(24);

// The arguments of one call to the CSR maker, kept so that a test can tell what the rotator asked
// for, not just what was issued.
struct csrCall {
  std::string commonName;
  std::vector<std::string> dnsNames;
};

// Shared state of the rotator tests. Recordings pile up over several passes in one test, so a test
// that loops over cases clears those it compares; only report_ starts afresh, because RotateOnce
// resets it.
class RotatorTest : public ::testing::Test {
 public:  // the case tables below arrange the fixture through a reference
  // One pass of a rotator built as its callers build it, making its
  // requests through the fixture's recording CSR maker.
  sys::Status rotate(std::chrono::nanoseconds window = std::chrono::nanoseconds(0),
                     const sys::Context& ctx = sys::Context::Background()) {
    // Each call builds a new rotator, so nothing carries over between passes except the fixture's
    // own fakes. The default window of 0 goes through as 0 and thus tests the rotator's 30 days,
    // not a value chosen here.
    const Rotator rotator(cfg_, signer_, clock_, fs_,
                          {.RenewWindow = window, .GenerateCSR = [this](const std::string& cn,
                                                                        const std::vector<std::string>& names) {
                             // Recorded before the error check, so a request that is made to fail
                             // still counts as a call.
                             csrCalls_.push_back({cn, names});
                             if (csrError_) return sys::Result<certs::GeneratedCSR>(*csrError_);
                             return certs::GenerateCSR(cn, names);
                           }});
    return rotator.RotateOnce(ctx, report_);
  }
  std::string path(const std::string& name) const { return cfg_.TLSDir + "/" + name; }

  // A certificate (and its key) ending at notAfter.
  void stage(const fleet::PairFiles& files, TimePoint notAfter, std::vector<std::string> dnsNames = {}) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "staged";
    tmpl.dnsNames = std::move(dnsNames);
    // The start lies far back so that a certificate which has already expired, such as one ending
    // 49 hours ago, still begins before it ends.
    tmpl.notBefore = now_ - 300 * kDay;
    tmpl.notAfter = notAfter;
    testing::PEMPair pair = testing::IssueCert(tmpl, signer_->ca);
    // Staging puts the files straight into place and leaves no trace in the journal, so a journal
    // comparison sees the rotator's writes alone. Staging the same pair again replaces it.
    fs_.Add(files.Cert, pair.certPEM, 0644);
    fs_.Add(files.Key, pair.keyPEM, 0600);
  }

  std::string read(const std::string& file) { return fs_.ReadFile(file).value_or("<missing>"); }
  // An absent file gives mode 0, which differs from the 0600 and 0644 the tests expect.
  mode_t modeOf(const std::string& file) const { return fs_.Find(file) ? fs_.Find(file)->mode : 0; }

  // Lets cfg_ be const and still have its directory set in the member initialiser.
  static config::Config withTLSDir(const std::string& dir) {
    config::Config cfg;
    cfg.TLSDir = dir;
    return cfg;
  }

  // Members are initialised in the order written: pairs_ needs cfg_, and now_ needs clock_, so
  // these must stay in front of what reads them.
  const config::Config cfg_ = withTLSDir("/etc/fenlo/tls");
  const fleet::KeyPairPaths pairs_ = fleet::KeyPairsIn(cfg_.TLSDir);
  testing::FakeFileSystem fs_;
  // Whole seconds, as certificate times are; near the real time, because the
  // fake signer issues certificates from it.
  testing::FakeClock clock_{std::chrono::floor<seconds>(std::chrono::system_clock::now())};
  const TimePoint now_ = clock_.now;
  std::shared_ptr<fakeSigner> signer_ = std::make_shared<fakeSigner>();
  std::vector<csrCall> csrCalls_;
  std::optional<sys::Error> csrError_;
  RotationReport report_;
};

TEST_F(RotatorTest, NothingDueTouchesNothing) {
  stage(pairs_.Server, now_ + 200 * kDay, {"web.example"});
  stage(pairs_.Client, now_ + 90 * kDay);
  // One certificate and one key are sampled, from different pairs, to show that a pass with
  // nothing due rewrites neither kind of file.
  const std::string hostBefore = read(pairs_.Server.Cert), clientKeyBefore = read(pairs_.Client.Key);
  ASSERT_TRUE(rotate());
  ASSERT_EQ(report_.Checked.size(), 2u);
  const CertStatus& server = report_.Checked[0];
  const CertStatus& client = report_.Checked[1];
  EXPECT_EQ(server.Kind, "tls-server");
  EXPECT_EQ(server.Path, pairs_.Server.Cert);
  EXPECT_EQ(server.Reason, "not due");
  EXPECT_EQ(server.Outcome, RotationOutcome::kNotDue);
  EXPECT_EQ(server.NotAfter, now_ + 200 * kDay);
  EXPECT_EQ(client.Kind, "tls-client");
  EXPECT_EQ(client.Path, pairs_.Client.Cert);
  EXPECT_EQ(client.Reason, "not due");
  EXPECT_EQ(client.NotAfter, now_ + 90 * kDay);
  EXPECT_TRUE(signer_->calls.empty());
  EXPECT_TRUE(csrCalls_.empty());
  EXPECT_EQ(read(pairs_.Server.Cert), hostBefore);
  EXPECT_EQ(read(pairs_.Client.Key), clientKeyBefore);
}

// A pair is due only when now + window is strictly later than the expiry. With 48h an expiry at
// exactly now + 48h is left alone, one second less is due. With -48h the limit is now - 48h, so a
// certificate that ended 47 hours ago is not yet due and one that ended 49 hours ago is.
TEST_F(RotatorTest, WindowDecidesWhatIsDue) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds expiresIn;
    bool due;
  } cases[] = {
      {"window 0 is 30 days: 29 days out is due", std::chrono::nanoseconds(0), 29 * kDay, true},
      {"window 0 is 30 days: 31 days out is not", std::chrono::nanoseconds(0), 31 * kDay, false},
      {"expiry exactly at now + window is not due", hours(48), hours(48), false},
      {"a second before now + window is due", hours(48), hours(48) - seconds(1), true},
      {"48h window: 47 hours out is due", hours(48), hours(47), true},
      {"48h window: 49 hours out is not", hours(48), hours(49), false},
      {"a negative window stays negative", -hours(48), hours(-47), false},
      {"a negative window: expired beyond it is due", -hours(48), hours(-49), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signer_->calls.clear();
    // The server pair ends beyond the widest window in the table, so any signing call belongs to
    // the client.
    stage(pairs_.Server, now_ + 200 * kDay);
    stage(pairs_.Client, now_ + c.expiresIn);
    ASSERT_TRUE(rotate(c.window));
    EXPECT_EQ(report_.Checked[1].Outcome, c.due ? RotationOutcome::kRotated : RotationOutcome::kNotDue);
    EXPECT_EQ(report_.Checked[1].Reason, c.due ? "within renew window" : "not due");
    EXPECT_EQ(signer_->calls, c.due ? std::vector<std::string>{"tls-client"} : std::vector<std::string>{});
  }
}

TEST_F(RotatorTest, LeftOutOptionsTakeTheDefaults) {
  // 31 and 29 days lie on either side of the 30-day default, so a wrong default would change one
  // of the two outcomes.
  stage(pairs_.Server, now_ + 31 * kDay);
  stage(pairs_.Client, now_ + 29 * kDay);
  const Rotator rotator(cfg_, signer_, clock_, fs_);
  ASSERT_TRUE(rotator.RotateOnce(sys::Context::Background(), report_));
  EXPECT_EQ(report_.Checked[0].Outcome, RotationOutcome::kNotDue) << "30 days";
  EXPECT_EQ(report_.Checked[1].Outcome, RotationOutcome::kRotated);
  EXPECT_TRUE(csrCalls_.empty()) << "the request was certs::GenerateCSR's";
  EXPECT_TRUE(certs::KeyPair::Load(fs_, pairs_.Client.Cert, pairs_.Client.Key));
}

TEST_F(RotatorTest, RotatedPairsAreWrittenWholeWithTheirModes) {
  stage(pairs_.Server, now_ + 10 * kDay, {"m1.mesh.example", "alt.example"});
  stage(pairs_.Client, now_ + 10 * kDay);
  const std::string oldHost = read(pairs_.Server.Cert);
  ASSERT_TRUE(rotate());
  for (const CertStatus& c : report_.Checked) {
    SCOPED_TRACE(c.Kind);
    EXPECT_EQ(c.Outcome, RotationOutcome::kRotated);
    EXPECT_EQ(c.Reason, "within renew window");
    // The record speaks of the certificate now in place, not the one replaced.
    sys::Result<certs::Certificate> written = certs::Certificate::ParsePEM(read(c.Kind == "tls-server" ? pairs_.Server.Cert : pairs_.Client.Cert));
    // Asserted before value() and the comparison below, which need a certificate that could be
    // parsed.
    ASSERT_TRUE(written);
    EXPECT_EQ(c.NotAfter, written->NotAfter().value());
    // Guards against a record that still shows the old expiry: the check above would also pass if
    // the file had never been replaced.
    EXPECT_NE(c.NotAfter, now_ + 10 * kDay);
  }
  EXPECT_EQ(signer_->calls, (std::vector<std::string>{"tls-server", "tls-client"}));
  ASSERT_EQ(signer_->issued.size(), 2u);
  EXPECT_EQ(read(pairs_.Server.Cert), signer_->issued[0]) << "the answer is written as received";
  EXPECT_EQ(read(pairs_.Client.Cert), signer_->issued[1]);
  EXPECT_NE(read(pairs_.Server.Cert), oldHost);
  for (const fleet::PairFiles& files : {pairs_.Server, pairs_.Client}) {
    SCOPED_TRACE(files.Cert);
    EXPECT_EQ(modeOf(files.Key), 0600u);
    EXPECT_EQ(modeOf(files.Cert), 0644u);
    EXPECT_TRUE(certs::KeyPair::Load(fs_, files.Cert, files.Key)) << "new key matches new certificate";
  }
  // The temporary number runs on over both pairs, 1 to 4. In each pair both new files are complete
  // and synced before the first rename, so a failure while writing leaves the old pair in place.
  // The directory is synced after both renames, since that makes the new names durable. The server
  // pair is finished before the client's begins.
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{
                             "create /etc/fenlo/tls/host.key.1.tmp 0600 sync",
                             "create /etc/fenlo/tls/host.crt.2.tmp 0644 sync",
                             "rename /etc/fenlo/tls/host.key.1.tmp /etc/fenlo/tls/host.key",
                             "rename /etc/fenlo/tls/host.crt.2.tmp /etc/fenlo/tls/host.crt",
                             "syncdir /etc/fenlo/tls",
                             "create /etc/fenlo/tls/client.key.3.tmp 0600 sync",
                             "create /etc/fenlo/tls/client.crt.4.tmp 0644 sync",
                             "rename /etc/fenlo/tls/client.key.3.tmp /etc/fenlo/tls/client.key",
                             "rename /etc/fenlo/tls/client.crt.4.tmp /etc/fenlo/tls/client.crt",
                             "syncdir /etc/fenlo/tls",
                         }))
      << "each pair key first, through a fresh temporary file";
}

// The common name is the first DNS name of the old certificate, not its own common name: the
// staged one says "staged", and that must not come back. Without DNS names the fixed fallback is
// used, while the list of names stays empty.
TEST_F(RotatorTest, ServerRequestKeepsTheCertificateNames) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string commonName;
  } cases[] = {
      {"two names, in the certificate's order", {"b.mesh.example", "a.mesh.example"}, "b.mesh.example"},
      {"no names", {}, "fenlo-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    csrCalls_.clear();
    stage(pairs_.Server, now_ + kDay, c.names);
    stage(pairs_.Client, now_ + kDay);
    ASSERT_TRUE(rotate());
    // Both pairs are due, so entry 0 is the server's request and entry 1 the client's.
    ASSERT_EQ(csrCalls_.size(), 2u);
    EXPECT_EQ(csrCalls_[0].commonName, c.commonName);
    EXPECT_EQ(csrCalls_[0].dnsNames, c.names);
    // The names travel twice, in the request itself and as a separate list to the signer, and both
    // must agree.
    EXPECT_EQ(signer_->serverSANs, c.names);
    EXPECT_EQ(readCertSANs(fs_, pairs_.Server.Cert).value_or(std::vector<std::string>{"<error>"}), c.names)
        << "the new certificate carries them";
    EXPECT_EQ(csrCalls_[1].commonName, "fenlo-client");
    EXPECT_TRUE(csrCalls_[1].dnsNames.empty());
  }
}

TEST_F(RotatorTest, MissingServerCertificateDoesNotStopTheClient) {
  // Only the client is staged, so the server pass fails at its first step, reading the expiry.
  stage(pairs_.Client, now_ + kDay);
  sys::Status err = rotate();
  ASSERT_FALSE(err);
  ASSERT_EQ(report_.Checked.size(), 2u);
  const CertStatus& server = report_.Checked[0];
  EXPECT_EQ(server.Kind, "tls-server");
  // rfind with start 0 finds the text only at the very beginning, so this is a prefix test; the
  // rest of the reason comes from the file system.
  EXPECT_EQ(server.Reason.rfind("error: certs: reading " + pairs_.Server.Cert, 0), 0u) << server.Reason;
  EXPECT_FALSE(server.NotAfter.has_value());
  EXPECT_EQ(server.Outcome, RotationOutcome::kFailed);
  EXPECT_EQ(report_.Checked[1].Outcome, RotationOutcome::kRotated);
  // The returned error carries the kind where the reason carries "error: "; both end in the same
  // cause.
  EXPECT_EQ(err.error().text().rfind("tls-server: certs: reading ", 0), 0u) << err.error().text();
  EXPECT_EQ(err.error().text().find('\n'), std::string::npos) << "one failure, one line";
  EXPECT_TRUE(err.error().Is(sys::ErrNotExist)) << "the cause stays reachable";
}

TEST_F(RotatorTest, BothFailingGivesTwoLinesServerFirst) {
  // A key where the certificate should be: the expiry test refuses it.
  fs_.Add(pairs_.Client.Cert, testing::NewEd25519KeyPEM());
  sys::Status err = rotate();
  ASSERT_FALSE(err);
  const std::string text = err.error().text();
  // substr(7) drops the seven characters of "error: " from the server's reason, which leaves the
  // text that the joined error puts after the kind. The line break between the two failures comes
  // from Join.
  EXPECT_EQ(text,
            "tls-server: " + report_.Checked[0].Reason.substr(7) + "\n" + "tls-client: certs: " + pairs_.Client.Cert +
                " is not a valid certificate PEM");
  EXPECT_EQ(report_.Checked[1].Reason, "error: certs: " + pairs_.Client.Cert + " is not a valid certificate PEM");
}

// Follows one pass through its later steps: request, signing, writing. Each failure has its own
// wording, and the outcome stays failed for both certificates.
TEST_F(RotatorTest, EachLaterStepHasItsReason) {
  struct Case {
    const char* name;
    std::function<void(RotatorTest&)> arrange;
    std::string reasonPrefix;
  } cases[] = {
      {"request not made", [](RotatorTest& t) { t.csrError_ = sys::Error("certs: generating ed25519 key: boom"); },
       "error generating CSR: certs: generating ed25519 key: boom"},
      {"signing refused", [](RotatorTest& t) { t.signer_->fail = sys::Error("provision: conflict: already issued"); },
       "error: provision: conflict: already issued"},
      {"certificate not writable",
       [](RotatorTest& t) {
         // The failure applies to creating files in the TLS directory, so both passes get as far
         // as a good answer and then fail on writing it.
         t.fs_.Fail("create", "/etc/fenlo/tls", sys::Error("open /etc/fenlo/tls/x.tmp: No space left on device"));
       },
       "error writing files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears files, injected failures and journal by assigning a new value to the same object.
    // Without these three resets a failure from an earlier case would hide the step under test.
    fs_ = testing::FakeFileSystem();
    csrError_.reset();
    signer_->fail.reset();
    stage(pairs_.Server, now_ + kDay, {"h.example"});
    stage(pairs_.Client, now_ + kDay);
    c.arrange(*this);
    sys::Status err = rotate();
    ASSERT_FALSE(err);
    for (const CertStatus& s : report_.Checked) {
      SCOPED_TRACE(s.Kind);
      EXPECT_EQ(s.Reason.rfind(c.reasonPrefix, 0), 0u) << s.Reason;
      EXPECT_EQ(s.Outcome, RotationOutcome::kFailed);
      // After a failed step the old certificate is still in place, so the record keeps the expiry
      // read at the start.
      EXPECT_EQ(s.NotAfter, now_ + kDay);
    }
    // Both passes run even though the first one failed, and each adds its own error.
    EXPECT_EQ(err.error().joined().size(), 2u);
  }
}

// The answer is parsed together with the new key before anything is written. The third case is a
// well-formed certificate, so only the comparison with the key can refuse it.
TEST_F(RotatorTest, AnswerNotForTheNewKeyChangesNothing) {
  struct Case {
    const char* name;
    std::string cert;
  } cases[] = {
      {"empty certificate", ""},
      {"a key, not a certificate", testing::NewEd25519KeyPEM()},
      {"a certificate for another key", testing::NewCA("other").certPEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 100 days the server is outside the window, so the overridden answer reaches the client
    // alone and the error text can start with "tls-client: ".
    stage(pairs_.Server, now_ + 100 * kDay);
    stage(pairs_.Client, now_ + kDay);
    const std::string keyBefore = read(pairs_.Client.Key), certBefore = read(pairs_.Client.Cert);
    signer_->certOverride = c.cert;
    sys::Status err = rotate();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text().rfind("tls-client: signed certificate unusable: certs: ", 0), 0u)
        << err.error().text();
    EXPECT_EQ(report_.Checked[1].Reason.rfind("error: signed certificate unusable: ", 0), 0u);
    EXPECT_EQ(report_.Checked[1].Outcome, RotationOutcome::kFailed);
    EXPECT_EQ(read(pairs_.Client.Key), keyBefore);
    EXPECT_EQ(read(pairs_.Client.Cert), certBefore);
  }
}

TEST_F(RotatorTest, SigningErrorKeepsItsKind) {
  static const sys::ErrorKind errConflict{"provision: conflict"};
  stage(pairs_.Server, now_ + 100 * kDay);
  stage(pairs_.Client, now_ + kDay);
  // The kind is attached at the signer and must survive two layers, the wrap with the
  // certificate's kind and the join, so that callers can test for it without reading the text.
  signer_->fail = sys::Error("provision: conflict: again", errConflict);
  sys::Status err = rotate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "tls-client: provision: conflict: again");
  EXPECT_TRUE(err.error().Is(errConflict));
}

TEST_F(RotatorTest, ContextReachesTheSigningCalls) {
  stage(pairs_.Server, now_ + kDay);
  stage(pairs_.Client, now_ + kDay);
  const sys::Context cancelled = sys::Context::Background().WithCancel();
  // Cancelled before the pass starts, so the signer sees it on its first call. The result of the
  // pass is ignored; only the arrival of the context counts.
  cancelled.Cancel();
  (void)rotate(std::chrono::nanoseconds(0), cancelled);
  EXPECT_TRUE(signer_->sawCancelled);
}

TEST_F(RotatorTest, LeftoverTemporaryKeyNeverWidensTheKeyMode) {
  stage(pairs_.Server, now_ + kDay);
  stage(pairs_.Client, now_ + kDay);
  for (const std::string& key : {pairs_.Server.Key, pairs_.Client.Key}) {
    // A leftover with a fixed name and a mode that others can read. Had the new key been written
    // into it, the key could have kept 0644 after the rename.
    fs_.Add(key + ".tmp", "stale half-written key", 0644);
  }
  ASSERT_TRUE(rotate());
  for (const std::string& key : {pairs_.Server.Key, pairs_.Client.Key}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_NE(read(key).find("PRIVATE KEY"), std::string::npos);
    // The pass also clears the leftover away, though its own temporary files have numbered names.
    EXPECT_FALSE(fs_.Exists(key + ".tmp"));
  }
}

// A fresh certificate whose key is another's: useless for TLS, so renewed at
// once rather than left "not due" for weeks.
TEST_F(RotatorTest, MismatchedFreshPairIsRenewed) {
  stage(pairs_.Server, now_ + 200 * kDay, {"h.example"});
  stage(pairs_.Client, now_ + 200 * kDay);
  // Only the key is swapped, after staging, so the certificate stays good for 200 days and expiry
  // alone would call it "not due". The reason then names the mismatch, not the window.
  fs_.Add(pairs_.Server.Key, testing::NewEd25519KeyPEM(), 0600);
  ASSERT_TRUE(rotate());
  ASSERT_EQ(report_.Checked.size(), 2u);
  EXPECT_EQ(report_.Checked[0].Outcome, RotationOutcome::kRotated);
  EXPECT_EQ(report_.Checked[0].Reason, "key did not match certificate");
  EXPECT_EQ(report_.Checked[1].Outcome, RotationOutcome::kNotDue);
  EXPECT_EQ(report_.Checked[1].Reason, "not due");
  EXPECT_TRUE(certs::KeyPair::Load(fs_, pairs_.Server.Cert, pairs_.Server.Key));
  EXPECT_EQ(signer_->calls, std::vector<std::string>{"tls-server"});
}

// The lock is taken before either pass starts, so a refusal is returned alone, without a kind in
// front, and the report has no lines rather than two failed ones.
TEST_F(RotatorTest, AnotherWriterHoldingThePairsStopsThePass) {
  stage(pairs_.Server, now_ + kDay, {"h.example"});
  stage(pairs_.Client, now_ + kDay);
  sys::Result<std::unique_ptr<sys::FileLock>> other = fs_.Lock("/etc/fenlo/tls/.lock", std::chrono::seconds(0));
  ASSERT_TRUE(other);
  sys::Status err = rotate();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(sys::ErrLocked));
  EXPECT_TRUE(report_.Checked.empty());
  EXPECT_TRUE(signer_->calls.empty());
  // Destroying the lock object releases the lock, and the next pass can take it.
  other->reset();
  EXPECT_TRUE(rotate());
  // Three attempts leave two entries, the test's own lock and the second pass's; the refused one
  // is not listed.
  EXPECT_EQ(fs_.locks, (std::vector<std::string>{"/etc/fenlo/tls/.lock", "/etc/fenlo/tls/.lock"}));
}

TEST_F(RotatorTest, WriteCreatesTheKeyDirectory) {
  testing::FakeFileSystem fs;
  // The contents are plain words, which shows that WritePair itself does not check them: renew has
  // to parse the pair before it calls this. The missing directory is made before the first
  // temporary file.
  ASSERT_TRUE(certs::WritePair(fs, "/a/b/k.key", "key", "/a/b/k.crt", "cert"));
  EXPECT_EQ(fs.ReadFile("/a/b/k.key").value_or(""), "key");
  EXPECT_EQ(fs.ReadFile("/a/b/k.crt").value_or(""), "cert");
  EXPECT_EQ(fs.journal, (std::vector<std::string>{"mkdir /a/b", "create /a/b/k.key.1.tmp 0600 sync",
                                                  "create /a/b/k.crt.2.tmp 0644 sync", "rename /a/b/k.key.1.tmp /a/b/k.key",
                                                  "rename /a/b/k.crt.2.tmp /a/b/k.crt", "syncdir /a/b"}));
}

TEST_F(RotatorTest, ReadCertSANs) {
  testing::CertTemplate tmpl;
  tmpl.commonName = "x";
  tmpl.dnsNames = {"z.example", "a.example"};
  // An IP address is also a subject alternative name, but only DNS names are returned, and in the
  // certificate's order: z before a, not sorted.
  tmpl.ipAddresses = {"10.1.2.3"};
  tmpl.notBefore = now_ - kDay;
  tmpl.notAfter = now_ + kDay;
  fs_.Add(path("named.crt"), testing::IssueCert(tmpl).certPEM);
  fs_.Add(path("key.pem"), testing::NewEd25519KeyPEM());
  // The PEM frame is right but its contents are no certificate, so the failure comes from
  // decoding, not from a missing block.
  fs_.Add(path("bad.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  EXPECT_EQ(readCertSANs(fs_, path("named.crt")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"z.example", "a.example"}));
  sys::Result<std::vector<std::string>> key = readCertSANs(fs_, path("key.pem"));
  ASSERT_FALSE(key);
  // No path in the text: the parser is given the file's contents alone, unlike the expiry check,
  // whose message names the file.
  EXPECT_EQ(key.error().text(), "not a valid certificate PEM");
  EXPECT_FALSE(readCertSANs(fs_, path("bad.crt")));
  sys::Result<std::vector<std::string>> missing = readCertSANs(fs_, path("none.crt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sys::ErrNotExist));
}

}  // namespace
}  // namespace fenlo::daemon
