#include "internal/daemon/run.h"

#include <gtest/gtest.h>

#include "internal/daemon/fakes_test.h"
#include "tests/support/env.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::daemon {
namespace {

using std::chrono::hours;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.TLSDir = "/etc/fenlo/tls";
    cfg_.StateDir = "/var/lib/fenlo";
    cfg_.Trust.Enabled = false;  // the trust stage has its own test
  }

  void stageClient(sys::TimePoint notAfter) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "client";
    tmpl.notBefore = notAfter - hours(24 * 365);
    tmpl.notAfter = notAfter;
    testing::PEMPair pair = testing::IssueCert(tmpl, signer_->ca);
    fs_.Add(cfg_.TLSDir + "/client.crt", pair.certPEM, 0644);
    fs_.Add(cfg_.TLSDir + "/client.key", pair.keyPEM, 0600);
  }

  // The host's clock jumps over each wait, for `ticks` ticks; the wait after
  // them cancels the context, as a stop signal would.
  runDeps tickThenStop(int ticks) {
    clock_.cancelAfter = ticks;
    return runDeps{log_, newFake_, host_};
  }

  config::Config cfg_;
  std::shared_ptr<fakeSigner> signer_ = std::make_shared<fakeSigner>();
  std::string logged_;
  Logger log_{[this](std::string_view r) { logged_ += r; }, sys::ColorMode::kPlain};
  // Near the real time: the fake signer issues certificates from it.
  testing::FakeHost fake_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeClock& clock_ = fake_.clock;
  sys::Host& host_ = fake_.host;
  std::function<sys::Result<std::shared_ptr<machineClient>>(const config::Config&)> newFake_ =
      [this](const config::Config&) { return sys::Result<std::shared_ptr<machineClient>>(signer_); };
};

TEST_F(RunTest, CyclesLogTheirRecordsUntilStopped) {
  const auto notAfter = clock_.now + hours(24 * 10);
  stageClient(notAfter);
  const sys::Context ctx = sys::Context::Background().WithCancel();
  sys::Status st = runWith(ctx, cfg_, hours(1), tickThenStop(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), &sys::ErrCanceled);

  const std::string host = cfg_.TLSDir + "/host.crt", client = cfg_.TLSDir + "/client.crt";
  const std::string hostReason = "\"error: certs: reading " + host + ": open " + host + ": No such file or directory\"";
  const std::string serverLine = "INFO cert status kind=tls-server path=" + host + " reason=" + hostReason +
                                 " not_after=\"0001-01-01 00:00:00 +0000 UTC\"\n";
  // Telemetry is off unless configured: each cycle makes sure of it.
  const std::string telemetryOff =
      "INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false "
      "reason=\"telemetry off — alloy disabled\"\n";
  // First cycle: the client certificate is renewed; the next one finds it
  // far from expiry. The server certificate fails in both.
  const std::string want =
      "INFO running rotation check\n" + serverLine +
      "INFO rotated cert kind=tls-client path=" + client + " not_after=\"" + Field::LogTimeText(notAfter) + "\"\n" +
      telemetryOff + "ERRO startup rotation failed err=\"tls-server: certs: reading " + host + ": open " + host +
      ": No such file or directory\"\n" +
      "INFO running rotation check\n" + serverLine;
  ASSERT_EQ(logged_.substr(0, want.size()), want);
  const std::string rest = logged_.substr(want.size());
  EXPECT_EQ(rest.rfind("INFO cert status kind=tls-client path=" + client + " reason=\"not due\" not_after=", 0), 0u)
      << rest;
  EXPECT_NE(rest.find("\nERRO rotation failed err=\"tls-server: certs: reading "), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\nINFO daemon shutting down\n")) << rest;
  EXPECT_EQ(signer_->calls, std::vector<std::string>{"tls-client"});
  ASSERT_EQ(clock_.sleeps.size(), 2u);
}

TEST_F(RunTest, RepositoryStageRunsAfterRotationInEveryCycle) {
  stageClient(clock_.now + hours(24 * 300));
  fake_.runner.installed = {"apt-get"};
  fs_.Add("/etc/apt/sources.list.d/fenloarch.list", repo::DebianSourceLine());
  const sys::Context ctx = sys::Context::Background().WithCancel();
  (void)runWith(ctx, cfg_, hours(1), tickThenStop(1));
  const std::string repoLine =
      "INFO repo block_changed=false source_added=false key_imported=false reason=\"already configured\"\n";
  size_t cycles = 0;
  for (size_t at = logged_.find("INFO running rotation check\n"); at != std::string::npos;
       at = logged_.find("INFO running rotation check\n", at + 1)) {
    ++cycles;
    const size_t next = logged_.find("INFO running rotation check\n", at + 1);
    const std::string cycle = logged_.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Rotation's records come first, then the repository's.
    const size_t rotation = cycle.find("INFO cert status kind=tls-client");
    const size_t repository = cycle.find(repoLine);
    ASSERT_NE(repository, std::string::npos) << cycle;
    EXPECT_LT(rotation, repository) << cycle;
  }
  EXPECT_EQ(cycles, 2u);
}

TEST_F(RunTest, TrustStageRunsBetweenRotationAndRepositoryWhenEnabled) {
  testing::ScopedEnv env{{"FENLO_TEST_TRUST_DIR", nullptr}, {"FENLO_TRUST_ENABLED", nullptr}};
  cfg_.Trust.Enabled = std::nullopt;  // on unless switched off
  stageClient(clock_.now + hours(24 * 300));
  signer_->webRoot = testing::NewCA("Web Root").certPEM;
  fs_.AddDir("/usr/local/share/ca-certificates");
  fs_.AddDir(cfg_.StateDir);
  fake_.runner.installed = {"apt-get"};
  fs_.Add("/etc/apt/sources.list.d/fenloarch.list", repo::DebianSourceLine());
  const sys::Context ctx = sys::Context::Background().WithCancel();
  (void)runWith(ctx, cfg_, hours(1), tickThenStop(1));
  const size_t client = logged_.find("INFO cert status kind=tls-client");
  const size_t trust = logged_.find("INFO trust web_ca_changed=true web_ca=\"anchor installed/rotated\" dns_healthy=false "
                                    "dns_changed=false dns=\"\"\n");
  const size_t repository = logged_.find("INFO repo ");
  ASSERT_NE(trust, std::string::npos) << logged_;
  EXPECT_LT(client, trust);
  EXPECT_LT(trust, repository);
  // Built once: the second cycle finds the anchor in place.
  EXPECT_NE(logged_.find("INFO trust web_ca_changed=false web_ca=\"in sync\"", trust), std::string::npos) << logged_;
  EXPECT_EQ(fs_.Find("/var/lib/fenlo/fenlo-web-root-ca.pem")->data, signer_->webRoot.value());
}

TEST_F(RunTest, TellsTheServiceManagerReadyAStatusPerCycleAndStopping) {
  stageClient(clock_.now + hours(24 * 300));
  // Each message with the record it followed, so the order against the
  // cycles shows.
  std::vector<std::string> sent;
  sys::Notifier notify([&](std::string_view m) {
    const size_t end = logged_.rfind('\n', logged_.size() - (logged_.empty() ? 0 : 2));
    sent.push_back(std::string(m) + " after: " + (logged_.empty() ? "" : logged_.substr(end + 1)));
  });
  clock_.cancelAfter = 1;
  const sys::Context ctx = sys::Context::Background().WithCancel();
  (void)runWith(ctx, cfg_, hours(1), runDeps{log_, newFake_, host_, notify});
  ASSERT_EQ(sent.size(), 4u) << logged_;
  EXPECT_EQ(sent[0], "READY=1 after: ");
  // The server certificate is missing, so both cycles fail their rotation;
  // each status comes after the cycle's error record, at the clock's time.
  const std::string failed = ": rotation failed, see the log after: ERRO ";
  EXPECT_EQ(sent[1].rfind("STATUS=last cycle " + Field::LogTimeText(clock_.sleeps[0] - hours(1)) + failed, 0), 0u)
      << sent[1];
  EXPECT_EQ(sent[2].rfind("STATUS=last cycle " + Field::LogTimeText(clock_.sleeps[0]) + failed, 0), 0u) << sent[2];
  EXPECT_EQ(sent[3].rfind("STOPPING=1 after: ERRO rotation failed", 0), 0u) << sent[3];
  EXPECT_TRUE(logged_.ends_with("\nINFO daemon shutting down\n"));
}

TEST(CycleStatusTest, OneLineWithTheTimeAndTheRotationOutcome) {
  const sys::TimePoint at = sys::TimePoint(std::chrono::seconds(1740823200));
  EXPECT_EQ(cycleStatus(sys::Ok(), at), "last cycle 2025-03-01 10:00:00 +0000 UTC: certificates checked");
  EXPECT_EQ(cycleStatus(sys::Error("tls-server: x\ntls-client: y"), at),
            "last cycle 2025-03-01 10:00:00 +0000 UTC: rotation failed, see the log");
}

TEST_F(RunTest, FailedStartLogsNothing) {
  auto noKeyPair = [](const config::Config&) -> sys::Result<std::shared_ptr<machineClient>> {
    return sys::Error("open /etc/fenlo/tls/client.crt: No such file or directory", sys::ErrNotExist);
  };
  const sys::Context ctx = sys::Context::Background().WithCancel();
  clock_.cancelAfter = 0;
  sys::Status st = runWith(ctx, cfg_, hours(1), runDeps{log_, noKeyPair, host_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "daemon: loading client cert: open /etc/fenlo/tls/client.crt: No such file or directory");
  EXPECT_TRUE(st.error().Is(sys::ErrNotExist));
  EXPECT_EQ(logged_, "");
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(RunTest, PeriodZeroMeansSixHours) {
  const sys::Context ctx = sys::Context::Background().WithCancel();
  const sys::TimePoint start = clock_.now;
  (void)runWith(ctx, cfg_, std::chrono::nanoseconds(0), tickThenStop(0));
  EXPECT_EQ(clock_.sleeps, std::vector<sys::TimePoint>{start + hours(6)});
}

TEST(RenewWindowTest, FromRenewBefore) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", hours(720)},
      {"48h", hours(48)},
      {"1h30m", std::chrono::minutes(90)},
      {"abc", hours(720)},
      {"30d", hours(720)},
      {"0s", std::chrono::nanoseconds(0)},  // the rotator turns it into 30 days
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config::Config cfg;
    cfg.Rotation.RenewBefore = c.text;
    EXPECT_EQ(renewWindow(cfg), c.want);
  }
}

}  // namespace
}  // namespace fenlo::daemon
