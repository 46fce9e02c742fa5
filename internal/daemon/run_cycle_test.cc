// The cycle as a worker runs it: what it hands back, the record it leaves,
// a key pair that went missing after start-up, and the client certificate
// it presents.
#include "internal/daemon/run_cycle.h"

#include <gtest/gtest.h>

#include "internal/daemon/fakes_test.h"
#include "internal/telemetry/reconcile.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/timetext.h"
#include "tests/support/fakes.h"
#include "tests/support/provision_server.h"
#include "tests/support/tempdir.h"

namespace fenlo::daemon {
namespace {

class RunCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.files.AddDir("/state"); }

  sys::Result<cycleResult> cycle(const cycleRequest& req) {
    return runCycle(sys::Context::Background(), req, cycleDeps{log_, newProvisioner_, fake_.host, kRecord});
  }

  CycleRecord record() {
    sys::Result<CycleRecord> r = ReadCycleRecord(fake_.files, kRecord);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(CycleRecord{});
  }

  static constexpr const char* kRecord = "/state/last-cycle.json";
  std::string logged_;
  Logger log_{[this](std::string_view r) { logged_ += r; }, sys::ColorMode::kPlain};
  testing::FakeHost fake_;
  std::function<sys::Result<std::shared_ptr<MachineClient>>(const config::Config&)> newProvisioner_ =
      [](const config::Config&) -> sys::Result<std::shared_ptr<MachineClient>> {
    return sys::Error("open /etc/fenlo/tls/client.crt: No such file or directory", sys::ErrNotExist);
  };
};

TEST_F(RunCycleTest, CheckReportsTheKeyPairErrorAndRunsNothing) {
  cycleRequest req;
  req.kind = cycleRequest::Kind::kCheck;
  req.config = "role: laptop\n";
  sys::Result<cycleResult> res = cycle(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->startError, "open /etc/fenlo/tls/client.crt: No such file or directory");
  EXPECT_EQ(logged_, "");
  EXPECT_TRUE(fake_.runner.calls.empty());
  EXPECT_FALSE(fake_.files.Exists(kRecord)) << "a check is no cycle";
}

// Loaded afresh in every cycle, the key pair may have gone since start-up:
// the cycle's error says so and the stages that need no server still run.
// The record keeps each stage's outcome and the cycle's start and end.
TEST_F(RunCycleTest, KeyPairGoneSinceStartIsTheCyclesError) {
  const sys::TimePoint start = fake_.clock.now;
  // Keeping the collector stopped takes the cycle seven seconds.
  // A collector unit from an earlier level, which the telemetry stage disables.
  fake_.files.Add(telemetry::UnitPath, "[Unit]\n");
  fake_.runner.hook = [this](const sys::Context&, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
    if (cmd.program == "systemctl") fake_.clock.now += std::chrono::seconds(7);
    return std::nullopt;
  };
  cycleRequest req;
  req.kind = cycleRequest::Kind::kNext;
  req.telemetry = true;
  req.config = "role: laptop\ntrust:\n  enabled: true\n";
  sys::Result<cycleResult> res = cycle(req);
  ASSERT_TRUE(res);
  // The parts that failed make the round trip to the supervisor, in order;
  // the telemetry stage, which succeeded, is not among them.
  sys::Result<cycleResult> handed = decodeResult(encodeResult(*res));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->failed, (std::vector<std::string>{"rotation", "trust"}));
  const std::string why = "daemon: loading client cert: open /etc/fenlo/tls/client.crt: No such file or directory";
  EXPECT_EQ(logged_,
            "INFO running rotation check\n"
            "ERRO trust reconcile failed err=\"web-ca: " + why + "\"\n" +
            "INFO trust web_ca_changed=false web_ca=\"error: " + why + "\" dns_healthy=false dns_changed=false dns=\"\"\n" +
            "INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false "
            "reason=\"telemetry off — alloy disabled\"\n"
            "ERRO rotation failed err=\"" + why + "\"\n");

  const CycleRecord r = record();
  EXPECT_EQ(r.started, start);
  EXPECT_EQ(r.ended, start + std::chrono::seconds(7));
  EXPECT_FALSE(r.nextDue) << "the supervisor's to add";
  EXPECT_EQ(recordLines(r), (std::vector<std::string>{"rotation failed: " + why, "trust failed: web-ca: " + why,
                                                      "repository skipped: neither pacman nor apt-get found",
                                                      "telemetry skipped: telemetry off — alloy disabled"}));
  EXPECT_TRUE(r.stages[0].certs.empty());
  EXPECT_EQ(fake_.files.Find(kRecord)->mode, 0644u);
}

// A stage that was not built says why; the cycle does not run it.
TEST_F(RunCycleTest, StagesNotBuiltAreSkippedWithTheirReason) {
  cycleRequest req;
  req.kind = cycleRequest::Kind::kFirst;
  req.telemetry = false;  // start-up found no endpoint for the level
  req.config = "role: laptop\ntrust:\n  enabled: false\ntelemetry:\n  level: full\n  prometheus_remote_write: https://prom/w\n";
  ASSERT_TRUE(cycle(req));
  EXPECT_EQ(logged_.find("telemetry"), std::string::npos) << logged_;
  const std::vector<std::string> lines = recordLines(record());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "trust skipped: trust disabled");
  EXPECT_EQ(lines[3], "telemetry skipped: telemetry level full needs loki_push");
}

// The record is for reading, not part of the cycle: a failure to write it is
// one more error record and the cycle's result is unchanged.
TEST_F(RunCycleTest, RecordThatCannotBeWrittenIsLoggedAndTheCycleGoesOn) {
  fake_.files.Fail("write", kRecord, sys::Error::FromErrno("open", "/state/last-cycle.json.tmp", ENOSPC));
  cycleRequest req;
  req.kind = cycleRequest::Kind::kNext;
  req.config = "role: laptop\ntrust:\n  enabled: false\n";
  sys::Result<cycleResult> res = cycle(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->failed, std::vector<std::string>{"rotation"});
  EXPECT_TRUE(logged_.ends_with("ERRO last cycle record failed err=\"open /state/last-cycle.json.tmp: "
                                "No space left on device\"\n"))
      << logged_;
  EXPECT_FALSE(fake_.files.Exists(kRecord));
}

// A worker that did not finish is recorded by a fresh one, through the same
// encoded request: beside a finished cycle's stages, alone on a record that
// could not be read, and with the next due time the supervisor gave.
TEST_F(RunCycleTest, AttemptRequestAddsTheFailedAttemptAndNothingElse) {
  const sys::TimePoint t = std::chrono::floor<std::chrono::seconds>(fake_.clock.now);
  const FailedAttempt attempt{t + std::chrono::seconds(1), t + std::chrono::seconds(9), "signal: Killed"};
  cycleRequest req;
  req.kind = cycleRequest::Kind::kAttempt;
  req.failedAttempt = attempt;
  req.nextDue = t + std::chrono::hours(6);
  const cycleRequest sent = decodeRequest(encodeRequest(req)).value();
  const CycleRecord finished{t, t, {{"rotation", StageOutcome::kOk, "not due", {}}}, std::nullopt, std::nullopt};
  const struct {
    const char* name;
    std::optional<std::string> before;
    size_t stages;
  } cases[] = {{"after a finished cycle", EncodeCycleRecord(finished), 1},
               {"no record yet", std::nullopt, 0},
               {"unreadable record", "{\"started\": 3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fake_.files.Remove(kRecord);
    if (c.before) fake_.files.Add(kRecord, *c.before);
    ASSERT_TRUE(cycle(sent));
    const CycleRecord r = record();
    EXPECT_EQ(r.stages.size(), c.stages);
    ASSERT_TRUE(r.failedAttempt);
    EXPECT_EQ(r.failedAttempt->started, attempt.started);
    EXPECT_EQ(r.failedAttempt->ended, attempt.ended);
    EXPECT_EQ(r.failedAttempt->failure, "signal: Killed");
    EXPECT_EQ(r.nextDue, req.nextDue);
  }
  EXPECT_NE(logged_.find("ERRO last cycle record failed"), std::string::npos) << "the unreadable one is logged";
  EXPECT_TRUE(fake_.runner.calls.empty()) << "an attempt's record runs no stage";
}

TEST_F(RunCycleTest, UnusableRequestIsAnError) {
  EXPECT_FALSE(decodeRequest("no line break"));
  EXPECT_FALSE(decodeRequest("{\"kind\":\"sometimes\"}\n"));
  EXPECT_FALSE(decodeRequest("{\"kind\":\"attempt\"}\n")) << "an attempt names the attempt";
  EXPECT_FALSE(decodeRequest("{\"kind\":\"attempt\",\"failed_attempt\":{\"failure\":\"x\"}}\n"));
  cycleRequest req;
  req.config = "role: astronaut\n";
  EXPECT_FALSE(cycle(req));
}

// A reload that failed is handed back, and the next worker tries it again
// although nothing on disk changed in between.
TEST_F(RunCycleTest, ReloadOwedMakesTheRoundTrip) {
  fake_.files.Add("/etc/os-release", "ID=arch\n");
  fake_.files.Add("/usr/bin/grafana-alloy", "", 0755);
  cycleRequest req;
  req.kind = cycleRequest::Kind::kNext;
  req.telemetry = true;
  req.identity = {"lab-01", "laptop", "acme", "owner@example.test"};
  req.config = "role: laptop\ntrust:\n  enabled: false\ntelemetry:\n  level: metrics\n  prometheus_remote_write: https://prom/w\n";
  fake_.runner.On("systemctl reload-or-restart fenlo-alloy", "", testing::FakeRunner::ExitStatus(1));
  sys::Result<cycleResult> failed = cycle(req);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->reloadOwed);
  EXPECT_NE(fake_.files.Find("/etc/alloy/config.alloy")->data.find("lab-01"), std::string::npos);

  struct Step {
    bool owed;
    std::string record;
  } steps[] = {
      {true, "INFO telemetry tier=metrics config=/etc/alloy/config.alloy changed=true reloaded=true "
             "reason=\"config updated\"\n"},
      {false, "INFO telemetry tier=metrics config=/etc/alloy/config.alloy changed=false reloaded=false "
              "reason=\"in sync\"\n"},
  };
  fake_.runner.answers.clear();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.owed);
    logged_.clear();
    req.reloadOwed = s.owed;
    sys::Result<cycleResult> res = cycle(req);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->reloadOwed);
    EXPECT_NE(logged_.find(s.record), std::string::npos) << logged_;
  }
}

// Each cycle loads the key pair on disk, so a client certificate renewed in
// one cycle is the one presented in the next (the server sees its serial).
class RunCycleServerTest : public testing::TempDirTest {};

TEST_F(RunCycleServerTest, NextCyclePresentsTheRenewedClientCertificate) {
  testing::ProvisionServer server;
  sys::RealFileSystem files;
  testing::FakeRunner runner;  // no package manager: the repository stage skips
  sys::RealClock clock;
  testing::FakeNameService names;
  const sys::Environment env;
  sys::Host host{runner, files, clock, names, env};
  ASSERT_TRUE(files.MkdirAll(path("tls")));
  ASSERT_TRUE(files.MkdirAll(path("state")));
  const testing::PEMPair first = server.IssueClientCert("client", std::chrono::hours(24 * 10));
  const fleet::PairFiles client = fleet::KeyPairsIn(path("tls")).Client;
  ASSERT_TRUE(files.AtomicReplace(client.Cert, first.certPEM, 0644));
  ASSERT_TRUE(files.AtomicReplace(client.Key, first.keyPEM, 0600));
  ASSERT_TRUE(files.AtomicReplace(path("state/fenlo-root-ca.pem"), server.FleetCA().certPEM, 0644));
  // A window longer than the server's 90-day certificates: due every cycle.
  cycleRequest req;
  req.config = "role: laptop\nprovision_url: " + server.URL() + "\ntls_dir: " + path("tls") +
               "\nstate_dir: " + path("state") + "\nrotation:\n  renew_before: 2400h\ntrust:\n  enabled: false\n";
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  const auto newMachineClient = [&files](const config::Config& c) { return NewMachineClient(files, c); };
  for (cycleRequest::Kind kind : {cycleRequest::Kind::kFirst, cycleRequest::Kind::kNext}) {
    req.kind = kind;
    ASSERT_TRUE(runCycle(sys::Context::Background(), req, cycleDeps{log, newMachineClient, host}));
  }
  const std::vector<testing::ServerRequest> signs = server.RequestsTo("/v2/certs/tls-client");
  const std::vector<std::string> issued = server.IssuedCerts();
  ASSERT_EQ(signs.size(), 2u) << logged;
  ASSERT_EQ(issued.size(), 2u);
  const std::string presented[] = {testing::InspectCert(signs[0].clientCertPEM).serial,
                                   testing::InspectCert(signs[1].clientCertPEM).serial};
  EXPECT_EQ(presented[0], testing::InspectCert(first.certPEM).serial);
  EXPECT_EQ(presented[1], testing::InspectCert(issued[0]).serial);
  EXPECT_NE(presented[1], presented[0]);
}

}  // namespace
}  // namespace fenlo::daemon
