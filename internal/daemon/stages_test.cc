/*
 * Each stage is run against stubbed functions or a fake host, and its record, flattened by
 * recordLine, is compared with the exact expected text. Where logging matters, the logger's sink
 * appends to a local string, so a missing, extra or reordered line fails the test. Several tests
 * keep the shared pointer they gave to the stage and change the reconciler between calls, which
 * works because the stage holds the same object. The remaining tests cover the builders: when they
 * return null, what they warn about and where the identity comes from.
 */
#include "internal/daemon/stages.h"

#include <gtest/gtest.h>

#include "internal/daemon/fakes_test.h"
#include "tests/support/fakes.h"

namespace fenlo::daemon {
namespace {

// Covers the ways out of repoStage: an error, a skip, a failed update, and a finished pass with or
// without changes. The skipped case expects an empty log, since that return comes before the
// "repo" line.
TEST(RepoStageTest, LogsTheReportTheErrorOrNothingAndRecordsTheOutcome) {
  struct Case {
    std::string name;
    // Filled by position: Skipped, BlockChanged, SourceAdded, KeyImported, Reason, then
    // UpdateFailed, which most rows leave out.
    repo::Report report;
    // What the stubbed configure returns; the report is handed over whether this is an error or
    // not.
    sys::Status err;
    std::string want;
    std::string record;
  } cases[] = {
      {"configured", {false, true, false, true, "repo + signing key configured"}, sys::Ok(),
       "INFO repo block_changed=true source_added=false key_imported=true reason=\"repo + signing key configured\"\n",
       "repository changed: repo + signing key configured"},
      {"source added", {false, false, true, false, "source configured"}, sys::Ok(),
       "INFO repo block_changed=false source_added=true key_imported=false reason=\"source configured\"\n",
       "repository changed: source configured"},
      {"in place", {false, false, false, false, "already configured"}, sys::Ok(),
       "INFO repo block_changed=false source_added=false key_imported=false reason=\"already configured\"\n",
       "repository ok: already configured"},
      // The machine's own update failed: no error of the call, but not done.
      {"update failed",
       {false, false, true, true, "source added; apt-get update failed: exit status 100 (E: x\n  W: y)", true},
       sys::Ok(),
       "INFO repo block_changed=false source_added=true key_imported=true reason=\n"
       "  \u2502 source added; apt-get update failed: exit status 100 (E: x\n  \u2502   W: y)\n",
       "repository failed: source added; apt-get update failed: exit status 100 (E: x; W: y)"},
      {"skipped", {true, false, false, false, "neither pacman nor apt-get found"}, sys::Ok(), "",
       "repository skipped: neither pacman nor apt-get found"},
      // The key's failure sets the report's reason too; the error is what the record keeps.
      {"failed", {false, false, false, true, "key download failed"}, sys::Error("write sources.list: disk full"),
       "ERRO repo configure failed err=\"write sources.list: disk full\"\n",
       "repository failed: write sources.list: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logged;
    // Plain mode keeps colour codes out of the text, so it can be compared literally.
    Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
    Stage stage = repoStage(
        [&c](const sys::Context&, repo::Report& r) {
          r = c.report;
          return c.err;
        },
        log);
    // This call runs the stage, so it has to come before the check of the logged text.
    EXPECT_EQ(recordLine(stage(sys::Context::Background())), c.record);
    EXPECT_EQ(logged, c.want);
  }
}

// Runs one stage twice: first with a failing web CA part beside a DNS part that changed something,
// then with the web CA part removed.
TEST(TrustStageTest, LogsTheErrorAndEveryPartsOutcome) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  auto r = std::make_shared<trust::Reconciler>();
  // This error fails the whole pass, so the record is failed although the resolver stub below
  // reports a change.
  r->FetchWebRoot = [](const sys::Context&) -> sys::Result<std::string> { return sys::Error("provision: 500"); };
  // True means the resolver was changed. With no probe set, dns_healthy stays false, yet that
  // alone does not fail the stage, as the second pass shows.
  r->EnsureResolver = [](const sys::Context&) -> sys::Result<bool> { return true; };
  Stage stage = trustStage(r, log);
  EXPECT_EQ(recordLine(stage(sys::Context::Background())), "trust failed: web-ca: provision: 500");
  // The web CA part failed; the DNS part's outcome is logged all the same.
  EXPECT_EQ(logged,
            "ERRO trust reconcile failed err=\"web-ca: provision: 500\"\n"
            "INFO trust web_ca_changed=false web_ca=\"error: provision: 500\" dns_healthy=false dns_changed=true "
            "dns=\"resolver ensured; no probe configured\"\n");

  logged.clear();
  // The stage shares this reconciler, so the next call sees the change. Without a fetch function
  // the web CA part is left out: its reason is empty and it gives no error.
  r->FetchWebRoot = nullptr;
  // No error is left, so the resolver's change now decides the outcome.
  EXPECT_EQ(stage(sys::Context::Background()).outcome, StageOutcome::kChanged);
  EXPECT_EQ(logged,
            "INFO trust web_ca_changed=false web_ca=\"\" dns_healthy=false dns_changed=true "
            "dns=\"resolver ensured; no probe configured\"\n");
}

// Changed when either part changed something; the reason names both parts.
TEST(TrustStageTest, RecordsWhatEitherPartChanged) {
  struct Case {
    std::string name;
    // The anchor found on the machine. "WEB ROOT" equals what the fetch stub returns and counts as
    // in sync; "OLD ROOT" differs and leads to an install.
    std::string installed;
    bool resolverWritten;
    // An error here makes the resolver stub fail, and resolverWritten is then not used.
    sys::Status dns;
    std::string record;
  } cases[] = {
      {"both in place", "WEB ROOT", false, sys::Ok(), "trust ok: web CA: in sync; DNS: resolver ensured; no probe configured"},
      {"anchor installed", "OLD ROOT", false, sys::Ok(),
       "trust changed: web CA: anchor installed/rotated; DNS: resolver ensured; no probe configured"},
      {"resolver rewritten", "WEB ROOT", true, sys::Ok(),
       "trust changed: web CA: in sync; DNS: resolver ensured; no probe configured"},
      {"resolver failed", "OLD ROOT", false, sys::Error("write unit: read-only file system"),
       "trust failed: dns: write unit: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger log([](std::string_view) {}, sys::ColorMode::kPlain);
    auto r = std::make_shared<trust::Reconciler>();
    r->FetchWebRoot = [](const sys::Context&) -> sys::Result<std::string> { return std::string("WEB ROOT"); };
    r->ReadAnchor = [&c]() -> sys::Result<std::string> { return c.installed; };
    // Installing succeeds in every row, so the one failing row can only fail through the resolver.
    r->InstallAnchor = [](const sys::Context&, const std::string&) { return sys::Ok(); };
    r->EnsureResolver = [&c](const sys::Context&) -> sys::Result<bool> {
      if (!c.dns) return c.dns.error();
      return c.resolverWritten;
    };
    EXPECT_EQ(recordLine(trustStage(r, log)(sys::Context::Background())), c.record);
  }
}

// A name that does not resolve after the repair is no error of the pass,
// but the stage has not reached its goal; one that needed the repair works,
// with a warning.
TEST(TrustStageTest, DNSThatDoesNotResolveFailsTheStage) {
  const sys::Status notFound = sys::Error("lookup mesh.fenlo.dev: Name or service not known");
  const struct {
    // Results handed out in order, one for each probe. With a failure and then a success, the
    // first probe leads to the repair and the second confirms it, giving degraded; two failures
    // give failed.
    std::vector<sys::Status> probes;
    std::string record;
  } cases[] = {
      {{sys::Ok()}, "trust ok: DNS: resolved ok"},
      {{notFound, sys::Ok()}, "trust degraded: DNS: repaired"},
      {{notFound, notFound}, "trust failed: DNS: probe failed; mesh.fenlo.dev not resolving"},
  };
  for (const auto& c : cases) {
    Logger log([](std::string_view) {}, sys::ColorMode::kPlain);
    // No web root fetch is set, so the web CA reason stays empty and the records name only the DNS
    // part.
    auto r = std::make_shared<trust::Reconciler>();
    r->ProbeName = "mesh.fenlo.dev";
    // The resolver reports no change, so the first row ends as ok and not as changed.
    r->EnsureResolver = [](const sys::Context&) -> sys::Result<bool> { return false; };
    // The case is const, so the stub uses up a copy.
    std::vector<sys::Status> probes = c.probes;
    r->ProbeDNS = [&probes](const sys::Context&) {
      // Taking the front of an empty vector is undefined, so a row must list at least as many
      // results as the pass makes probes. The first row has one, as a name that resolves at once
      // is not probed again.
      sys::Status next = probes.front();
      probes.erase(probes.begin());
      return next;
    };
    r->RepairDNS = [](const sys::Context&) { return sys::Ok(); };
    EXPECT_EQ(recordLine(trustStage(r, log)(sys::Context::Background())), c.record);
  }
}

// Walks through the default, which is enabled, then the setting switched off, then an override
// that wins over it. No pass is run, so a null client will do.
TEST(TrustStageTest, BuiltOnlyWhenEnabled) {
  testing::FakeHost fake;
  config::Config cfg;
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  cfg.Trust.Enabled = false;
  EXPECT_EQ(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  cfg.Overrides.TrustEnabled = true;
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
}

// A worker that finds the stage not built says why in the stage's record.
TEST(TelemetryStageTest, BuiltForTheLevelOrWarnedAboutOnce) {
  // The level off row is built without any endpoint, because its reconciler still has to keep the
  // collector stopped. The full and system rows have the metrics endpoint set, since that one is
  // tested first and would otherwise be the setting named.
  struct Case {
    std::string level, prom, loki;
    bool built;
    std::string logged;
    // Checked for built rows too, as the reason is worked out from the configuration alone. In the
    // last row nothing is missing, so the general text is returned.
    std::string notBuilt;
  } cases[] = {
      {"off", "", "", true, "", "telemetry off"},
      {"metrics", "", "", false,
       "WARN telemetry: level needs prometheus_remote_write — skipping level=metrics\n",
       "telemetry level metrics needs prometheus_remote_write"},
      {"full", "https://prom/w", "", false, "WARN telemetry: level needs loki_push — skipping level=full\n",
       "telemetry level full needs loki_push"},
      {"system", "https://prom/w", "", false, "WARN telemetry: level needs loki_push — skipping level=system\n",
       "telemetry level system needs loki_push"},
      {"metrics", "https://prom/w", "", true, "", "telemetry not built at start-up"},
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
    // An exact match also proves that the warning was written no more than once.
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(telemetryNotBuiltReason(cfg), c.notBuilt);
  }
}

// Builds three times from one configuration: without an identity file, with one that lacks the
// role, and with one that cannot be parsed.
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

  // Nothing can be loaded, so the host name comes from the fake host and the role from the
  // configuration; the tenant has no fallback and stays empty.
  std::unique_ptr<telemetry::Reconciler> none = buildTelemetryReconciler(cfg, log, fake.host);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Identity.Host, "host1");
  EXPECT_EQ(none->Identity.Role, "laptop");
  EXPECT_EQ(none->Identity.Tenant, "");
  EXPECT_EQ(none->JournalMaxAge, "6h");

  // The file has a host and a tenant but no role. Fallbacks go field by field, so only the role is
  // taken from the configuration.
  fake.files.Add("/var/lib/fenlo/identity.json", R"({"host": "lab-01", "tenant": "acme"})");
  std::unique_ptr<telemetry::Reconciler> some = buildTelemetryReconciler(cfg, log, fake.host);
  EXPECT_EQ(some->Identity.Host, "lab-01");
  EXPECT_EQ(some->Identity.Role, "laptop");
  EXPECT_EQ(some->Identity.Tenant, "acme");

  fake.files.Add("/var/lib/fenlo/identity.json", "{broken");
  EXPECT_EQ(buildTelemetryReconciler(cfg, log, fake.host)->Identity.Role, "laptop");
  // A missing or broken identity file is not logged, and level metrics has its endpoint, so there
  // is no warning either.
  EXPECT_EQ(logged, "");
}

// Takes one stage through failed, changed, ok and skipped by altering the reconciler it shares.
// The order matters, because each pass builds on the state the one before it left.
TEST(TelemetryStageTest, LogsTheReportOrTheErrorAndRecordsTheOutcome) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  testing::FakeHost fake;
  auto r = std::make_shared<telemetry::Reconciler>(fake.host, nullptr);
  r->Level = config::TelemetryLevel::kMetrics;
  r->SkipSystemd = true;
  r->ConfigPath = "/etc/alloy/config.alloy";
  Stage stage = telemetryStage(r, log);
  // The identity has no host yet, so the pass fails and only the error is logged, without a report
  // line.
  EXPECT_EQ(recordLine(stage(sys::Context::Background())), "telemetry failed: telemetry: telemetry: host is required");
  EXPECT_EQ(logged, "ERRO telemetry reconcile failed err=\"telemetry: telemetry: host is required\"\n");

  logged.clear();
  r->Identity.Host = "lab-01";
  r->PromRemoteWriteURL = "https://prom/w";
  fake.files.AddDir("/etc/alloy");
  EXPECT_EQ(recordLine(stage(sys::Context::Background())), "telemetry changed: config updated");
  EXPECT_EQ(logged,
            "INFO telemetry tier=metrics config=/etc/alloy/config.alloy changed=true reloaded=false "
            "reason=\"config updated\"\n");

  // Same settings as the pass before, so Changed and Reloaded are both false and the record is ok.
  EXPECT_EQ(recordLine(stage(sys::Context::Background())), "telemetry ok: in sync");
  // Switched off, the stage only keeps the collector stopped: nothing of
  // the stage's own work ran.
  r->Level = config::TelemetryLevel::kOff;
  EXPECT_EQ(recordLine(stage(sys::Context::Background())), "telemetry skipped: off");
}

}  // namespace
}  // namespace fenlo::daemon
