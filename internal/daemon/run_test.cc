#include "internal/daemon/run.h"

#include <gtest/gtest.h>

#include "internal/certs/certificate.h"
#include "internal/daemon/fakes_test.h"
#include "internal/daemon/run_cycle.h"
#include "internal/daemon/run_handover.h"
#include "internal/sys/timetext.h"
#include "tests/support/fakes.h"
#include "tests/support/pgpkeys.h"
#include "tests/support/testpki.h"

namespace fenlo::daemon {
namespace {

using std::chrono::hours;

constexpr const char* kConfig = "role: laptop\ntls_dir: /etc/fenlo/tls\nstate_dir: /var/lib/fenlo\n";

// The supervisor and its cycles in one process: the worker is runCycle on
// the fake host, reached through the same encoded request and result a real
// worker gets, so the hand-over is part of every case.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfig(std::string(kConfig) + "trust:\n  enabled: false\n");
    fs_.AddDir("/state");
  }

  void setConfig(const std::string& text) {
    configText_ = text;
    cfg_ = *config::Parse(text, sys::Environment()).value();
  }

  void stageClient(sys::TimePoint notAfter) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "client";
    tmpl.notBefore = notAfter - hours(24 * 365);
    tmpl.notAfter = notAfter;
    testing::PEMPair pair = testing::IssueCert(tmpl, signer_->ca);
    const fleet::PairFiles files = fleet::KeyPairsIn(cfg_.TLSDir).Client;
    fs_.Add(files.Cert, pair.certPEM, 0644);
    fs_.Add(files.Key, pair.keyPEM, 0600);
  }

  void stageHost(sys::TimePoint notAfter) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "host.mesh.example";
    tmpl.dnsNames = {"host.mesh.example"};
    tmpl.notBefore = notAfter - hours(24 * 365);
    tmpl.notAfter = notAfter;
    testing::PEMPair pair = testing::IssueCert(tmpl, signer_->ca);
    const fleet::PairFiles files = fleet::KeyPairsIn(cfg_.TLSDir).Server;
    fs_.Add(files.Cert, pair.certPEM, 0644);
    fs_.Add(files.Key, pair.keyPEM, 0600);
  }

  // The repository as apt has it configured already.
  void stageAptRepository() {
    fake_.runner.installed = {"apt-get"};
    fs_.Add("/etc/apt/sources.list.d/fenloarch.list", repo::DebianSourceLine());
    fs_.Add(repo::AptKeyringPath, testing::kPGPKey);
  }

  std::optional<CycleRecord> lastCycle() {
    if (!fs_.Exists(kRecord)) return std::nullopt;
    sys::Result<CycleRecord> r = ReadCycleRecord(fs_, kRecord);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(CycleRecord{});
  }

  // Runs the daemon for `ticks` ticks: the host's clock jumps over each
  // wait, and the wait after them cancels the context, as a stop would.
  sys::Status runFor(int ticks) {
    clock_.cancelAfter = ticks;
    const sys::Context ctx = sys::Context::Background().WithCancel();
    return runWith(ctx, configBytes(), deps());
  }

  // The configuration as the supervisor read it: the case's, with the
  // period of the case (none: the default).
  std::string configBytes() const {
    return configText_ + (period_.empty() ? "" : "daemon:\n  period: " + period_ + "\n");
  }

  runDeps deps(sys::Notifier notify = {}) {
    const auto run = [this](const sys::Context& ctx, const std::string& request, std::chrono::nanoseconds limit) {
      limits_.push_back(limit);
      return worker_(ctx, request);
    };
    return runDeps{log_, host_, run, std::move(notify)};
  }

  sys::ProcessOutput inProcess(const sys::Context& ctx, const std::string& request) {
    sys::Result<cycleRequest> req = decodeRequest(request);
    EXPECT_TRUE(req);
    requests_.push_back(*req);
    sys::Result<cycleResult> res = runCycle(ctx, *req, cycleDeps{log_, newFake_, host_, kRecord});
    if (!res) return {"", res.error()};
    return {encodeResult(*res), sys::Ok()};
  }

  static constexpr const char* kRecord = "/state/last-cycle.json";
  config::Config cfg_;
  std::string configText_;
  std::shared_ptr<fakeSigner> signer_ = std::make_shared<fakeSigner>();
  std::string logged_;
  Logger log_{[this](std::string_view r) { logged_ += r; }, sys::ColorMode::kPlain};
  // Near the real time: the fake signer issues certificates from it.
  testing::FakeHost fake_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeClock& clock_ = fake_.clock;
  sys::Host& host_ = fake_.host;
  std::vector<cycleRequest> requests_;
  std::string period_ = "1h";
  std::vector<std::chrono::nanoseconds> limits_;  // each worker's
  std::function<sys::Result<std::shared_ptr<MachineClient>>(const config::Config&)> newFake_ =
      [this](const config::Config&) { return sys::Result<std::shared_ptr<MachineClient>>(signer_); };
  std::function<sys::ProcessOutput(const sys::Context&, const std::string&)> worker_ =
      [this](const sys::Context& ctx, const std::string& request) { return inProcess(ctx, request); };
};

TEST_F(RunTest, CyclesLogTheirRecordsUntilStopped) {
  const auto notAfter = clock_.now + hours(24 * 10);
  stageClient(notAfter);
  sys::Status st = runFor(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), &sys::ErrCanceled);

  const std::string host = cfg_.TLSDir + "/host.crt", client = cfg_.TLSDir + "/client.crt";
  const std::string hostReason = "\"error: certs: reading " + host + ": open " + host + ": No such file or directory\"";
  const std::string serverLine = "INFO cert status kind=tls-server path=" + host + " reason=" + hostReason +
                                 " not_after=\"0001-01-01 00:00:00 +0000 UTC\"\n";
  // Telemetry is off unless configured: each cycle makes sure of it.
  const std::string telemetryOff =
      "INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false "
      "reason=\"telemetry off\"\n";
  // First cycle: the client certificate is renewed (its record names the
  // new certificate's end); the next one finds it far from expiry. The
  // server certificate fails in both.
  ASSERT_FALSE(signer_->issued.empty());
  const sys::TimePoint renewedEnd = certs::Certificate::ParsePEM(signer_->issued[0])->NotAfter().value();
  ASSERT_NE(renewedEnd, notAfter);
  const std::string want =
      "INFO running rotation check\n" + serverLine +
      "INFO rotated cert kind=tls-client path=" + client + " not_after=\"" + Field::LogTimeText(renewedEnd) + "\"\n" +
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
  // A check at start, then one worker per cycle, each with the bytes read at start.
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0].kind, cycleRequest::Kind::kCheck);
  EXPECT_EQ(requests_[1].kind, cycleRequest::Kind::kFirst);
  EXPECT_EQ(requests_[2].kind, cycleRequest::Kind::kNext);
  for (const cycleRequest& r : requests_) EXPECT_EQ(r.config, configBytes());
}

TEST_F(RunTest, RepositoryStageRunsAfterRotationInEveryCycle) {
  stageClient(clock_.now + hours(24 * 300));
  stageAptRepository();
  (void)runFor(1);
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
  setConfig(kConfig);  // trust is on unless switched off
  stageClient(clock_.now + hours(24 * 300));
  signer_->webRoot = testing::NewCA("Web Root").certPEM;
  fs_.AddDir("/usr/local/share/ca-certificates");
  fs_.AddDir(cfg_.StateDir);
  stageAptRepository();
  fake_.runner.installed.insert("update-ca-certificates");  // a refresh is one only when a tool ran
  (void)runFor(1);
  const size_t client = logged_.find("INFO cert status kind=tls-client");
  const size_t trust = logged_.find("INFO trust web_ca_changed=true web_ca=\"anchor installed/rotated\" dns_healthy=false "
                                    "dns_changed=false dns=\"\"\n");
  const size_t repository = logged_.find("INFO repo ");
  ASSERT_NE(trust, std::string::npos) << logged_;
  EXPECT_LT(client, trust);
  EXPECT_LT(trust, repository);
  // The second cycle finds the anchor in place.
  EXPECT_NE(logged_.find("INFO trust web_ca_changed=false web_ca=\"in sync\"", trust), std::string::npos) << logged_;
  EXPECT_EQ(fs_.Find("/var/lib/fenlo/fenlo-web-root-ca.pem")->data, signer_->webRoot.value());
}

TEST_F(RunTest, TellsTheServiceManagerReadyAStatusPerCycleAndStopping) {
  stageClient(clock_.now + hours(24 * 300));
  stageHost(clock_.now + hours(24 * 300));
  // The first cycle's worker is killed; the second cycle finds both
  // certificates far from expiry.
  worker_ = [this](const sys::Context& ctx, const std::string& request) {
    if (decodeRequest(request)->kind == cycleRequest::Kind::kFirst) {
      return sys::ProcessOutput{"", sys::Error("signal: Killed", sys::ErrExitStatus)};
    }
    return inProcess(ctx, request);
  };
  // Each message with the last record before it, so the order against the
  // cycles shows.
  std::vector<std::string> sent;
  sys::Notifier notify([&](std::string_view m) {
    const size_t end = logged_.empty() ? std::string::npos : logged_.rfind('\n', logged_.size() - 2);
    sent.push_back(std::string(m) + " after: " + (logged_.empty() ? "" : logged_.substr(end + 1)));
  });
  clock_.cancelAfter = 1;
  const sys::Context ctx = sys::Context::Background().WithCancel();
  (void)runWith(ctx, configBytes(), deps(notify));
  ASSERT_EQ(sent.size(), 4u) << logged_;
  EXPECT_EQ(sent[0], "READY=1 after: ");
  EXPECT_EQ(sent[1], "STATUS=last cycle " + Field::LogTimeText(clock_.sleeps[0] - hours(1)) +
                         ": cycle worker failed, see the log after: ERRO cycle worker failed err=\"signal: Killed\"\n");
  EXPECT_EQ(sent[2].rfind("STATUS=last cycle " + Field::LogTimeText(clock_.sleeps[0]) +
                              ": all stages succeeded after: INFO ",
                          0),
            0u)
      << sent[2];
  EXPECT_EQ(sent[3].substr(0, sent[3].find(" after: ")), "STOPPING=1");
  EXPECT_EQ(sent[3].substr(sent[3].find(" after: ")), sent[2].substr(sent[2].find(" after: ")));
  EXPECT_TRUE(logged_.ends_with("\nINFO daemon shutting down\n"));
}

// Each worker replaces the record with its cycle's and the grid point of the
// next tick the supervisor gave it, which is when the next worker indeed runs.
TEST_F(RunTest, EachCycleLeavesItsRecordWithWhenTheNextIsDue) {
  setConfig(kConfig);  // trust is on unless switched off
  const sys::TimePoint start = clock_.now;
  stageClient(start + hours(24 * 10));  // due in the first cycle
  const sys::TimePoint hostEnd = start + hours(24 * 300);
  stageHost(hostEnd);
  signer_->webRoot = testing::NewCA("Web Root").certPEM;
  fs_.AddDir("/usr/local/share/ca-certificates");
  fs_.AddDir(cfg_.StateDir);
  stageAptRepository();
  fake_.runner.installed.insert("update-ca-certificates");  // a refresh is one only when a tool ran
  // What each cycle's worker found when it started, and what it left.
  std::vector<std::optional<CycleRecord>> found, left;
  std::vector<sys::TimePoint> ranAt;
  worker_ = [&](const sys::Context& ctx, const std::string& request) {
    if (decodeRequest(request)->kind == cycleRequest::Kind::kCheck) return inProcess(ctx, request);
    found.push_back(lastCycle());
    ranAt.push_back(clock_.now);
    sys::ProcessOutput out = inProcess(ctx, request);
    left.push_back(lastCycle());
    return out;
  };
  (void)runFor(1);
  ASSERT_EQ(left.size(), 2u) << logged_;
  EXPECT_EQ(logged_.find("last cycle record"), std::string::npos) << logged_;
  EXPECT_FALSE(found[0]);

  ASSERT_TRUE(left[0]);
  EXPECT_EQ(left[0]->started, start);
  EXPECT_EQ(left[0]->ended, start);
  EXPECT_EQ(left[0]->nextDue, start + hours(1));
  EXPECT_EQ(recordLines(*left[0]),
            (std::vector<std::string>{"rotation changed: tls-server: not due; tls-client: within renew window",
                                      "trust changed: web CA: anchor installed/rotated",
                                      "repository ok: already configured",
                                      "telemetry skipped: telemetry off"}));
  // Each certificate's end after the pass: the renewed one's is the new certificate's.
  ASSERT_EQ(signer_->issued.size(), 1u);
  const sys::TimePoint renewedEnd = certs::Certificate::ParsePEM(signer_->issued[0])->NotAfter().value();
  const std::vector<CertEnd>& ends = left[0]->stages[0].certs;
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].kind + " " + ends[0].notAfter, "tls-server " + sys::FormatRFC3339(hostEnd));
  EXPECT_EQ(ends[1].kind + " " + ends[1].notAfter, "tls-client " + sys::FormatRFC3339(renewedEnd));

  ASSERT_TRUE(found[1]);
  EXPECT_EQ(found[1]->started, start);
  EXPECT_EQ(found[1]->nextDue, start + hours(1));
  EXPECT_EQ(ranAt[1], start + hours(1));

  ASSERT_TRUE(left[1]);
  EXPECT_EQ(left[1]->started, start + hours(1));
  EXPECT_EQ(recordLines(*left[1]),
            (std::vector<std::string>{"rotation ok: tls-server: not due; tls-client: not due", "trust ok: web CA: in sync",
                                      "repository ok: already configured",
                                      "telemetry skipped: telemetry off"}));
  const std::optional<CycleRecord> last = lastCycle();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->started, left[1]->started);
  EXPECT_EQ(recordLines(*last), recordLines(*left[1]));
  EXPECT_EQ(last->stages[0].certs.size(), 2u);
  EXPECT_EQ(last->nextDue, start + hours(2));
  EXPECT_EQ(fs_.Find(kRecord)->mode, 0644u);
}

// A worker that failed is an attempt of its own in the record, written by a
// fresh worker: before any cycle finished it stands alone; after one, that
// cycle's stages stay beside it. A finished cycle replaces both.
TEST_F(RunTest, FailedWorkerIsRecordedAsAFailedAttempt) {
  const sys::TimePoint start = clock_.now;
  stageClient(start + hours(24 * 300));
  int cycle = 0;
  std::optional<CycleRecord> beforeSecond;
  worker_ = [&](const sys::Context& ctx, const std::string& request) {
    const cycleRequest::Kind kind = decodeRequest(request)->kind;
    if (kind == cycleRequest::Kind::kCheck || kind == cycleRequest::Kind::kAttempt) return inProcess(ctx, request);
    if (++cycle != 2) return sys::ProcessOutput{"", sys::Error("signal: Killed", sys::ErrExitStatus)};
    beforeSecond = lastCycle();
    return inProcess(ctx, request);
  };
  (void)runFor(2);
  ASSERT_EQ(cycle, 3);
  ASSERT_TRUE(beforeSecond);
  EXPECT_FALSE(beforeSecond->Finished());
  ASSERT_TRUE(beforeSecond->failedAttempt);
  EXPECT_EQ(beforeSecond->failedAttempt->started, start);
  EXPECT_EQ(beforeSecond->failedAttempt->failure, "signal: Killed");
  EXPECT_EQ(beforeSecond->nextDue, start + hours(1));

  const std::optional<CycleRecord> last = lastCycle();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->started, start + hours(1));
  EXPECT_EQ(last->stages.size(), 4u);
  ASSERT_TRUE(last->failedAttempt);
  EXPECT_EQ(last->failedAttempt->started, start + hours(2));
  EXPECT_EQ(last->nextDue, start + hours(3));
  EXPECT_EQ(logged_.find("last cycle record"), std::string::npos) << logged_;
}

// A worker killed after a stop is still recorded, by a worker with a time of
// its own (the daemon's context has ended), and with no next due time; a
// recording worker that fails is logged.
TEST_F(RunTest, AttemptAfterAStopIsRecordedAndAFailedRecordingIsLogged) {
  stageClient(clock_.now + hours(24 * 300));
  std::vector<bool> recordCtxDone;
  bool recordingFails = false;
  worker_ = [&](const sys::Context& ctx, const std::string& request) {
    const cycleRequest::Kind kind = decodeRequest(request)->kind;
    if (kind == cycleRequest::Kind::kFirst) {
      ctx.Cancel();
      return sys::ProcessOutput{"", sys::Error("signal: Killed", sys::ErrExitStatus)};
    }
    if (kind == cycleRequest::Kind::kAttempt) {
      recordCtxDone.push_back(ctx.Done());
      if (recordingFails) return sys::ProcessOutput{"", sys::Error("exit status 1", sys::ErrExitStatus)};
    }
    return inProcess(ctx, request);
  };
  (void)runFor(5);
  EXPECT_EQ(recordCtxDone, std::vector<bool>{false});
  std::optional<CycleRecord> last = lastCycle();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->failedAttempt);
  EXPECT_EQ(last->failedAttempt->failure, "signal: Killed");
  EXPECT_FALSE(last->nextDue);

  recordingFails = true;
  logged_.clear();
  (void)runFor(5);
  EXPECT_NE(logged_.find("ERRO last cycle record failed err=\"exit status 1\"\n"), std::string::npos) << logged_;
}

// Stopped during a cycle, the daemon plans no next one, and the record says
// none is due.
TEST_F(RunTest, StopDuringACycleLeavesNoNextDueTime) {
  stageClient(clock_.now + hours(24 * 300));
  worker_ = [&](const sys::Context& ctx, const std::string& request) {
    if (decodeRequest(request)->kind == cycleRequest::Kind::kFirst) ctx.Cancel();
    return inProcess(ctx, request);
  };
  (void)runFor(5);
  const std::optional<CycleRecord> last = lastCycle();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->nextDue);
  EXPECT_TRUE(clock_.sleeps.empty());
}

// The time to the second, and which parts failed: a cycle whose rotation
// went well but whose trust stage failed is not reported as a success.
TEST(CycleStatusTest, OneLineWithTheTimeAndTheFailedParts) {
  const sys::TimePoint at = sys::TimePoint(std::chrono::seconds(1740823200)) + std::chrono::nanoseconds(999999999);
  using Parts = std::vector<std::string>;
  const struct {
    Parts failed;
    std::string want;
  } cases[] = {
      {{}, "last cycle 2025-03-01 10:00:00 +0000 UTC: all stages succeeded"},
      {{"trust"}, "last cycle 2025-03-01 10:00:00 +0000 UTC: trust failed, see the log"},
      {{"rotation", "repository", "telemetry"},
       "last cycle 2025-03-01 10:00:00 +0000 UTC: rotation, repository, telemetry failed, see the log"},
      {{"cycle worker"}, "last cycle 2025-03-01 10:00:00 +0000 UTC: cycle worker failed, see the log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cycleStatus(c.failed, at), c.want);
  }
}

TEST_F(RunTest, FailedStartLogsNothing) {
  newFake_ = [](const config::Config&) -> sys::Result<std::shared_ptr<MachineClient>> {
    return sys::Error("open /etc/fenlo/tls/client.crt: No such file or directory", sys::ErrNotExist);
  };
  sys::Status st = runFor(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "daemon: loading client cert: open /etc/fenlo/tls/client.crt: No such file or directory");
  EXPECT_EQ(logged_, "");
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(RunTest, TelemetryWarningComesAfterTheCheckAndTheStageIsNotRun) {
  setConfig(std::string(kConfig) + "trust:\n  enabled: false\ntelemetry:\n  level: metrics\n");
  stageClient(clock_.now + hours(24 * 300));
  (void)runFor(0);
  EXPECT_TRUE(logged_.starts_with("WARN telemetry: level needs prometheus_remote_write — skipping level=metrics\n"
                                  "INFO running rotation check\n"))
      << logged_;
  EXPECT_EQ(logged_.find("telemetry tier="), std::string::npos) << logged_;
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_FALSE(requests_[1].telemetry);
}

// The first worker settles the period and the cycle limit: six hours and
// one hour unless the configuration says otherwise.
TEST_F(RunTest, PeriodAndCycleLimitComeFromTheConfiguration) {
  stageClient(clock_.now + hours(24 * 300));
  const sys::TimePoint start = clock_.now;
  period_ = "";
  (void)runFor(0);
  EXPECT_EQ(clock_.sleeps, std::vector<sys::TimePoint>{start + hours(6)});
  ASSERT_EQ(limits_.size(), 2u);
  EXPECT_EQ(limits_[1], hours(1));

  clock_.sleeps.clear();
  limits_.clear();
  configText_ += "daemon:\n  period: 20m\n  cycle_limit: 90s\n";
  (void)runFor(0);
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0] - clock_.now, std::chrono::minutes(20));
  ASSERT_EQ(limits_.size(), 2u);
  EXPECT_EQ(limits_[0], kCheckLimit);
  EXPECT_EQ(limits_[1], std::chrono::seconds(90));
}

// A configuration the first worker refuses ends start-up with ErrConfig,
// before anything is logged or any cycle runs.
TEST_F(RunTest, RefusedConfigurationEndsStartUp) {
  period_ = "";
  const std::pair<std::string, std::string> cases[] = {
      {"role: astronaut\n", "config: invalid role \"astronaut\""},
      {std::string(kConfig) + "daemon:\n  period: soon\n", "daemon.period: not a positive duration: soon"},
      {std::string(kConfig) + "daemon:\n  cycle_limit: 0s\n", "daemon.cycle_limit: not a positive duration: 0s"},
  };
  for (const auto& [config, want] : cases) {
    SCOPED_TRACE(config);
    configText_ = config;
    requests_.clear();
    sys::Status st = runFor(1);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrConfig));
    EXPECT_NE(st.error().text().find(want), std::string::npos) << st.error().text();
    EXPECT_EQ(logged_, "");
    EXPECT_EQ(requests_.size(), 1u);
  }
}

// A worker that fails in any way is one error record; the daemon goes on and
// the next tick starts a fresh worker.
TEST_F(RunTest, FailedWorkerIsLoggedAndTheNextCycleRuns) {
  setConfig(std::string(kConfig) + "trust:\n  enabled: false\ntelemetry:\n  level: metrics\n  "
                                   "prometheus_remote_write: https://prom/w\n");
  stageClient(clock_.now + hours(24 * 300));
  struct Case {
    std::string name;
    sys::ProcessOutput failed;
    std::string record;
  } cases[] = {
      {"killed", {"", sys::Error("signal: Killed", sys::ErrExitStatus)}, "ERRO cycle worker failed err=\"signal: Killed\"\n"},
      {"over its limit", {"", sys::Error("time limit of 2s exceeded", sys::ErrTimeLimit)},
       "ERRO cycle worker failed err=\"time limit of 2s exceeded\"\n"},
      {"no answer", {"garbage", sys::Ok()}, "ERRO cycle worker failed err=\"cycle result: not a result\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    requests_.clear();
    clock_.sleeps.clear();
    int cycles = 0;
    worker_ = [&](const sys::Context& ctx, const std::string& request) {
      if (decodeRequest(request)->kind == cycleRequest::Kind::kFirst) {
        ++cycles;
        return c.failed;
      }
      cycles += decodeRequest(request)->kind == cycleRequest::Kind::kNext;
      return inProcess(ctx, request);
    };
    (void)runFor(1);
    EXPECT_EQ(cycles, 2);
    EXPECT_TRUE(logged_.starts_with(c.record + "INFO running rotation check\n")) << logged_;
    EXPECT_TRUE(logged_.ends_with("INFO daemon shutting down\n")) << logged_;
    // The failed worker may have left a collector configuration unloaded.
    ASSERT_FALSE(requests_.empty());
    EXPECT_TRUE(requests_.back().reloadOwed);
  }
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
    EXPECT_EQ(ConfiguredRenewWindow(cfg), c.want);
  }
}

}  // namespace
}  // namespace fenlo::daemon
