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

struct csrCall {
  std::string commonName;
  std::vector<std::string> dnsNames;
};

class RotatorTest : public ::testing::Test {
 public:  // the case tables below arrange the fixture through a reference
  void SetUp() override {
    cfg_.TLSDir = "/etc/fenlo/tls";
    rotator_.Cfg = &cfg_;
    rotator_.Provisioner = signer_;
    rotator_.Now = &clock_;
    rotator_.Files = &fs_;
    rotator_.GenerateCSR = [this](const std::string& cn, const std::vector<std::string>& names) {
      csrCalls_.push_back({cn, names});
      if (csrError_) return sys::Result<certs::GeneratedCSR>(*csrError_);
      return certs::GenerateCSR(cn, names);
    };
  }
  std::string path(const std::string& name) const { return cfg_.TLSDir + "/" + name; }

  // A certificate (and its key) in the TLS directory ending at notAfter.
  void stage(const std::string& base, TimePoint notAfter, std::vector<std::string> dnsNames = {}) {
    testing::CertTemplate tmpl;
    tmpl.commonName = base;
    tmpl.dnsNames = std::move(dnsNames);
    tmpl.notBefore = now_ - 300 * kDay;
    tmpl.notAfter = notAfter;
    testing::PEMPair pair = testing::IssueCert(tmpl, signer_->ca);
    fs_.Add(path(base + ".crt"), pair.certPEM, 0644);
    fs_.Add(path(base + ".key"), pair.keyPEM, 0600);
  }

  std::string read(const std::string& name) { return fs_.ReadFile(path(name)).value_or("<missing>"); }
  mode_t modeOf(const std::string& name) const { return fs_.Find(path(name)) ? fs_.Find(path(name))->mode : 0; }

  config::Config cfg_;
  testing::FakeFileSystem fs_;
  // Whole seconds, as certificate times are; near the real time, because the
  // fake signer issues certificates from it.
  testing::FakeClock clock_{std::chrono::floor<seconds>(std::chrono::system_clock::now())};
  const TimePoint now_ = clock_.now;
  std::shared_ptr<fakeSigner> signer_ = std::make_shared<fakeSigner>();
  std::vector<csrCall> csrCalls_;
  std::optional<sys::Error> csrError_;
  Rotator rotator_;
  RotationReport report_;
  const sys::Context ctx_ = sys::Context::Background();
};

TEST_F(RotatorTest, NothingDueTouchesNothing) {
  stage("host", now_ + 200 * kDay, {"web.example"});
  stage("client", now_ + 90 * kDay);
  const std::string hostBefore = read("host.crt"), clientKeyBefore = read("client.key");
  ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
  ASSERT_EQ(report_.Checked.size(), 2u);
  const CertStatus& server = report_.Checked[0];
  const CertStatus& client = report_.Checked[1];
  EXPECT_EQ(server.Kind, "tls-server");
  EXPECT_EQ(server.Path, path("host.crt"));
  EXPECT_EQ(server.Reason, "not due");
  EXPECT_FALSE(server.Rotated);
  EXPECT_EQ(server.NotAfter, now_ + 200 * kDay);
  EXPECT_EQ(client.Kind, "tls-client");
  EXPECT_EQ(client.Path, path("client.crt"));
  EXPECT_EQ(client.Reason, "not due");
  EXPECT_EQ(client.NotAfter, now_ + 90 * kDay);
  EXPECT_TRUE(signer_->calls.empty());
  EXPECT_TRUE(csrCalls_.empty());
  EXPECT_EQ(read("host.crt"), hostBefore);
  EXPECT_EQ(read("client.key"), clientKeyBefore);
}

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
    stage("host", now_ + 200 * kDay);
    stage("client", now_ + c.expiresIn);
    rotator_.RenewWindow = c.window;
    ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
    EXPECT_EQ(report_.Checked[1].Rotated, c.due);
    EXPECT_EQ(report_.Checked[1].Reason, c.due ? "within renew window" : "not due");
    EXPECT_EQ(signer_->calls, c.due ? std::vector<std::string>{"tls-client"} : std::vector<std::string>{});
  }
}

TEST_F(RotatorTest, RotatedPairsAreWrittenWholeWithTheirModes) {
  stage("host", now_ + 10 * kDay, {"m1.mesh.example", "alt.example"});
  stage("client", now_ + 10 * kDay);
  const std::string oldHost = read("host.crt");
  ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
  for (const CertStatus& c : report_.Checked) {
    SCOPED_TRACE(c.Kind);
    EXPECT_TRUE(c.Rotated);
    EXPECT_EQ(c.Reason, "within renew window");
    // The record speaks of the certificate now in place, not the one replaced.
    sys::Result<certs::Certificate> written = certs::Certificate::ParsePEM(read(c.Kind == "tls-server" ? "host.crt" : "client.crt"));
    ASSERT_TRUE(written);
    EXPECT_EQ(c.NotAfter, written->NotAfter().value());
    EXPECT_NE(c.NotAfter, now_ + 10 * kDay);
  }
  EXPECT_EQ(signer_->calls, (std::vector<std::string>{"tls-server", "tls-client"}));
  ASSERT_EQ(signer_->issued.size(), 2u);
  EXPECT_EQ(read("host.crt"), signer_->issued[0]) << "the answer is written as received";
  EXPECT_EQ(read("client.crt"), signer_->issued[1]);
  EXPECT_NE(read("host.crt"), oldHost);
  for (const char* base : {"host", "client"}) {
    SCOPED_TRACE(base);
    const std::string b = base;
    EXPECT_EQ(modeOf(b + ".key"), 0600u);
    EXPECT_EQ(modeOf(b + ".crt"), 0644u);
    EXPECT_TRUE(certs::KeyPair::Load(fs_, path(b + ".crt"), path(b + ".key"))) << "new key matches new certificate";
  }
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
    stage("host", now_ + kDay, c.names);
    stage("client", now_ + kDay);
    ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
    ASSERT_EQ(csrCalls_.size(), 2u);
    EXPECT_EQ(csrCalls_[0].commonName, c.commonName);
    EXPECT_EQ(csrCalls_[0].dnsNames, c.names);
    EXPECT_EQ(signer_->serverSANs, c.names);
    EXPECT_EQ(readCertSANs(fs_, path("host.crt")).value_or(std::vector<std::string>{"<error>"}), c.names)
        << "the new certificate carries them";
    EXPECT_EQ(csrCalls_[1].commonName, "fenlo-client");
    EXPECT_TRUE(csrCalls_[1].dnsNames.empty());
  }
}

TEST_F(RotatorTest, MissingServerCertificateDoesNotStopTheClient) {
  stage("client", now_ + kDay);
  sys::Status err = rotator_.RotateOnce(ctx_, report_);
  ASSERT_FALSE(err);
  ASSERT_EQ(report_.Checked.size(), 2u);
  const CertStatus& server = report_.Checked[0];
  EXPECT_EQ(server.Kind, "tls-server");
  EXPECT_EQ(server.Reason.rfind("error: certs: reading " + path("host.crt"), 0), 0u) << server.Reason;
  EXPECT_FALSE(server.NotAfter.has_value());
  EXPECT_FALSE(server.Rotated);
  EXPECT_TRUE(report_.Checked[1].Rotated);
  EXPECT_EQ(err.error().text().rfind("tls-server: certs: reading ", 0), 0u) << err.error().text();
  EXPECT_EQ(err.error().text().find('\n'), std::string::npos) << "one failure, one line";
  EXPECT_TRUE(err.error().Is(sys::ErrNotExist)) << "the cause stays reachable";
}

TEST_F(RotatorTest, BothFailingGivesTwoLinesServerFirst) {
  // A key where the certificate should be: the expiry test refuses it.
  fs_.Add(path("client.crt"), testing::NewEd25519KeyPEM());
  sys::Status err = rotator_.RotateOnce(ctx_, report_);
  ASSERT_FALSE(err);
  const std::string text = err.error().text();
  EXPECT_EQ(text,
            "tls-server: " + report_.Checked[0].Reason.substr(7) + "\n" + "tls-client: certs: " + path("client.crt") +
                " is not a valid certificate PEM");
  EXPECT_EQ(report_.Checked[1].Reason, "error: certs: " + path("client.crt") + " is not a valid certificate PEM");
}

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
         t.fs_.Fail("create", "/etc/fenlo/tls", sys::Error("open /etc/fenlo/tls/x.tmp: No space left on device"));
       },
       "error writing files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = testing::FakeFileSystem();
    csrError_.reset();
    signer_->fail.reset();
    stage("host", now_ + kDay, {"h.example"});
    stage("client", now_ + kDay);
    c.arrange(*this);
    sys::Status err = rotator_.RotateOnce(ctx_, report_);
    ASSERT_FALSE(err);
    for (const CertStatus& s : report_.Checked) {
      SCOPED_TRACE(s.Kind);
      EXPECT_EQ(s.Reason.rfind(c.reasonPrefix, 0), 0u) << s.Reason;
      EXPECT_FALSE(s.Rotated);
      EXPECT_EQ(s.NotAfter, now_ + kDay);
    }
    EXPECT_EQ(err.error().joined().size(), 2u);
  }
}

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
    stage("host", now_ + 100 * kDay);
    stage("client", now_ + kDay);
    const std::string keyBefore = read("client.key"), certBefore = read("client.crt");
    signer_->certOverride = c.cert;
    sys::Status err = rotator_.RotateOnce(ctx_, report_);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text().rfind("tls-client: signed certificate unusable: certs: ", 0), 0u)
        << err.error().text();
    EXPECT_EQ(report_.Checked[1].Reason.rfind("error: signed certificate unusable: ", 0), 0u);
    EXPECT_FALSE(report_.Checked[1].Rotated);
    EXPECT_EQ(read("client.key"), keyBefore);
    EXPECT_EQ(read("client.crt"), certBefore);
  }
}

TEST_F(RotatorTest, SigningErrorKeepsItsKind) {
  static const sys::ErrorKind errConflict{"provision: conflict"};
  stage("host", now_ + 100 * kDay);
  stage("client", now_ + kDay);
  signer_->fail = sys::Error("provision: conflict: again", errConflict);
  sys::Status err = rotator_.RotateOnce(ctx_, report_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "tls-client: provision: conflict: again");
  EXPECT_TRUE(err.error().Is(errConflict));
}

TEST_F(RotatorTest, ContextReachesTheSigningCalls) {
  stage("host", now_ + kDay);
  stage("client", now_ + kDay);
  const sys::Context cancelled = sys::Context::Background().WithCancel();
  cancelled.Cancel();
  (void)rotator_.RotateOnce(cancelled, report_);
  EXPECT_TRUE(signer_->sawCancelled);
}

TEST_F(RotatorTest, LeftoverTemporaryKeyNeverWidensTheKeyMode) {
  stage("host", now_ + kDay);
  stage("client", now_ + kDay);
  for (const char* leftover : {"host.key.tmp", "client.key.tmp"}) {
    fs_.Add(path(leftover), "stale half-written key", 0644);
  }
  ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
  for (const char* key : {"host.key", "client.key"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_NE(read(key).find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(fs_.Exists(path(std::string(key) + ".tmp")));
  }
}

// A fresh certificate whose key is another's: useless for TLS, so renewed at
// once rather than left "not due" for weeks.
TEST_F(RotatorTest, MismatchedFreshPairIsRenewed) {
  stage("host", now_ + 200 * kDay, {"h.example"});
  stage("client", now_ + 200 * kDay);
  fs_.Add(path("host.key"), testing::NewEd25519KeyPEM(), 0600);
  ASSERT_TRUE(rotator_.RotateOnce(ctx_, report_));
  ASSERT_EQ(report_.Checked.size(), 2u);
  EXPECT_TRUE(report_.Checked[0].Rotated);
  EXPECT_EQ(report_.Checked[0].Reason, "key did not match certificate");
  EXPECT_FALSE(report_.Checked[1].Rotated);
  EXPECT_EQ(report_.Checked[1].Reason, "not due");
  EXPECT_TRUE(certs::KeyPair::Load(fs_, path("host.crt"), path("host.key")));
  EXPECT_EQ(signer_->calls, std::vector<std::string>{"tls-server"});
}

TEST_F(RotatorTest, AnotherWriterHoldingThePairsStopsThePass) {
  stage("host", now_ + kDay, {"h.example"});
  stage("client", now_ + kDay);
  sys::Result<std::unique_ptr<sys::FileLock>> other = fs_.Lock("/etc/fenlo/tls/.lock", std::chrono::seconds(0));
  ASSERT_TRUE(other);
  sys::Status err = rotator_.RotateOnce(ctx_, report_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(sys::ErrLocked));
  EXPECT_TRUE(report_.Checked.empty());
  EXPECT_TRUE(signer_->calls.empty());
  other->reset();
  EXPECT_TRUE(rotator_.RotateOnce(ctx_, report_));
  EXPECT_EQ(fs_.locks, (std::vector<std::string>{"/etc/fenlo/tls/.lock", "/etc/fenlo/tls/.lock"}));
}

TEST_F(RotatorTest, WriteCreatesTheKeyDirectory) {
  testing::FakeFileSystem fs;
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
  tmpl.ipAddresses = {"10.1.2.3"};
  tmpl.notBefore = now_ - kDay;
  tmpl.notAfter = now_ + kDay;
  fs_.Add(path("named.crt"), testing::IssueCert(tmpl).certPEM);
  fs_.Add(path("key.pem"), testing::NewEd25519KeyPEM());
  fs_.Add(path("bad.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  EXPECT_EQ(readCertSANs(fs_, path("named.crt")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"z.example", "a.example"}));
  sys::Result<std::vector<std::string>> key = readCertSANs(fs_, path("key.pem"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "not a valid certificate PEM");
  EXPECT_FALSE(readCertSANs(fs_, path("bad.crt")));
  sys::Result<std::vector<std::string>> missing = readCertSANs(fs_, path("none.crt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sys::ErrNotExist));
}

}  // namespace
}  // namespace fenlo::daemon
