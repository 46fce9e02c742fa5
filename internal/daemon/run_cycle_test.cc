// The cycle as a worker runs it: what it hands back, a key pair that went
// missing after start-up, and the client certificate it presents.
#include "internal/daemon/run_cycle.h"

#include <gtest/gtest.h>

#include "internal/sys/filesystem.h"
#include "tests/support/fakes.h"
#include "tests/support/provision_server.h"
#include "tests/support/tempdir.h"

namespace fenlo::daemon {
namespace {

class RunCycleTest : public ::testing::Test {
 protected:
  sys::Result<cycleResult> cycle(const cycleRequest& req) {
    return runCycle(sys::Context::Background(), req, cycleDeps{log_, newProvisioner_, fake_.host});
  }

  std::string logged_;
  Logger log_{[this](std::string_view r) { logged_ += r; }, sys::ColorMode::kPlain};
  testing::FakeHost fake_;
  std::function<sys::Result<std::shared_ptr<machineClient>>(const config::Config&)> newProvisioner_ =
      [](const config::Config&) -> sys::Result<std::shared_ptr<machineClient>> {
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
}

// Loaded afresh in every cycle, the key pair may have gone since start-up:
// the cycle's error says so and the stages that need no server still run.
TEST_F(RunCycleTest, KeyPairGoneSinceStartIsTheCyclesError) {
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
}

TEST_F(RunCycleTest, UnusableRequestIsAnError) {
  EXPECT_FALSE(decodeRequest("no line break"));
  EXPECT_FALSE(decodeRequest("{\"kind\":\"sometimes\"}\n"));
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
  ASSERT_TRUE(files.AtomicReplace(path("tls/client.crt"), first.certPEM, 0644));
  ASSERT_TRUE(files.AtomicReplace(path("tls/client.key"), first.keyPEM, 0600));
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
