#include "internal/daemon/stages.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::daemon {
namespace {

TEST(RepoStageTest, LogsTheReportTheErrorOrNothing) {
  struct Case {
    std::string name;
    repo::Report report;
    sys::Status err;
    std::string want;
  } cases[] = {
      {"configured", {false, true, false, true, "repo + signing key configured"}, sys::Ok(),
       "INFO repo block_changed=true source_added=false key_imported=true reason=\"repo + signing key configured\"\n"},
      {"skipped", {true, false, false, false, "neither pacman nor apt-get found"}, sys::Ok(), ""},
      {"failed", {false, false, false, true, ""}, sys::Error("write sources.list: disk full"),
       "ERRO repo configure failed err=\"write sources.list: disk full\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logged;
    Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
    Stage stage = repoStage(
        [&c](const sys::Context&, repo::Report& r) {
          r = c.report;
          return c.err;
        },
        log);
    // The error it logged comes back, so the cycle can say the stage failed.
    EXPECT_EQ(static_cast<bool>(stage(sys::Context::Background())), static_cast<bool>(c.err));
    EXPECT_EQ(logged, c.want);
  }
}

TEST(TrustStageTest, LogsTheErrorAndEveryPartsOutcome) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  auto r = std::make_shared<trust::Reconciler>();
  r->FetchWebRoot = [](const sys::Context&) -> sys::Result<std::string> { return sys::Error("provision: 500"); };
  r->EnsureResolver = [](const sys::Context&) -> sys::Result<bool> { return true; };
  Stage stage = trustStage(r, log);
  EXPECT_FALSE(stage(sys::Context::Background()));
  // The web CA part failed; the DNS part's outcome is logged all the same.
  EXPECT_EQ(logged,
            "ERRO trust reconcile failed err=\"web-ca: provision: 500\"\n"
            "INFO trust web_ca_changed=false web_ca=\"error: provision: 500\" dns_healthy=false dns_changed=true "
            "dns=\"resolver ensured; no probe configured\"\n");

  logged.clear();
  r->FetchWebRoot = nullptr;
  EXPECT_TRUE(stage(sys::Context::Background()));
  EXPECT_EQ(logged,
            "INFO trust web_ca_changed=false web_ca=\"\" dns_healthy=false dns_changed=true "
            "dns=\"resolver ensured; no probe configured\"\n");
}

TEST(TrustStageTest, BuiltOnlyWhenEnabled) {
  testing::FakeHost fake;
  config::Config cfg;
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  cfg.Trust.Enabled = false;
  EXPECT_EQ(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  cfg.Overrides.TrustEnabled = true;
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
}

TEST(TelemetryStageTest, BuiltForTheLevelOrWarnedAboutOnce) {
  struct Case {
    std::string level, prom, loki;
    bool built;
    std::string logged;
  } cases[] = {
      {"off", "", "", true, ""},
      {"metrics", "", "", false,
       "WARN telemetry: level needs prometheus_remote_write — skipping level=metrics\n"},
      {"full", "https://prom/w", "", false, "WARN telemetry: level needs loki_push — skipping level=full\n"},
      {"system", "https://prom/w", "", false, "WARN telemetry: level needs loki_push — skipping level=system\n"},
      {"metrics", "https://prom/w", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + c.prom);
    std::string logged;
    Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
    testing::FakeHost fake;
    config::Config cfg;
    cfg.Telemetry.Level = c.level;
    cfg.Telemetry.PrometheusRemoteWrite = c.prom;
    cfg.Telemetry.LokiPush = c.loki;
    EXPECT_EQ(buildTelemetryReconciler(cfg, log, fake.host) != nullptr, c.built);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(TelemetryStageTest, IdentityFromTheFileThenHostNameAndRole) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  testing::FakeHost fake;
  config::Config cfg;
  cfg.Role = "laptop";
  cfg.StateDir = "/var/lib/fenlo";
  cfg.Telemetry.Level = "metrics";
  cfg.Telemetry.PrometheusRemoteWrite = "https://prom/w";
  cfg.Telemetry.JournalMaxAge = "6h";

  std::unique_ptr<telemetry::Reconciler> none = buildTelemetryReconciler(cfg, log, fake.host);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Identity.Host, "host1");
  EXPECT_EQ(none->Identity.Role, "laptop");
  EXPECT_EQ(none->Identity.Tenant, "");
  EXPECT_EQ(none->JournalMaxAge, "6h");

  fake.files.Add("/var/lib/fenlo/identity.json", R"({"host": "lab-01", "tenant": "acme"})");
  std::unique_ptr<telemetry::Reconciler> some = buildTelemetryReconciler(cfg, log, fake.host);
  EXPECT_EQ(some->Identity.Host, "lab-01");
  EXPECT_EQ(some->Identity.Role, "laptop");
  EXPECT_EQ(some->Identity.Tenant, "acme");

  fake.files.Add("/var/lib/fenlo/identity.json", "{broken");
  EXPECT_EQ(buildTelemetryReconciler(cfg, log, fake.host)->Identity.Role, "laptop");
  EXPECT_EQ(logged, "");
}

TEST(TelemetryStageTest, LogsTheReportOrTheError) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  testing::FakeHost fake;
  auto r = std::make_shared<telemetry::Reconciler>(fake.host, nullptr);
  r->Level = "metrics";
  r->SkipSystemd = true;
  r->ConfigPath = "/etc/alloy/config.alloy";
  Stage stage = telemetryStage(r, log);
  EXPECT_FALSE(stage(sys::Context::Background()));
  EXPECT_EQ(logged, "ERRO telemetry reconcile failed err=\"telemetry: telemetry: host is required\"\n");

  logged.clear();
  r->Identity.Host = "lab-01";
  r->PromRemoteWriteURL = "https://prom/w";
  fake.files.AddDir("/etc/alloy");
  EXPECT_TRUE(stage(sys::Context::Background()));
  EXPECT_EQ(logged,
            "INFO telemetry tier=metrics config=/etc/alloy/config.alloy changed=true reloaded=false "
            "reason=\"config updated\"\n");
}

}  // namespace
}  // namespace fenlo::daemon
