#include "internal/daemon/stages.h"

#include <gtest/gtest.h>

#include "tests/support/env.h"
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
    stage(sys::Context::Background());
    EXPECT_EQ(logged, c.want);
  }
}

TEST(TrustStageTest, LogsTheReportOrTheError) {
  std::string logged;
  Logger log([&logged](std::string_view r) { logged += r; }, sys::ColorMode::kPlain);
  auto r = std::make_shared<trust::Reconciler>();
  r->FetchWebRoot = [](const sys::Context&) -> sys::Result<std::string> { return sys::Error("provision: 500"); };
  r->EnsureResolver = []() -> sys::Result<bool> { return true; };
  Stage stage = trustStage(r, log);
  stage(sys::Context::Background());
  EXPECT_EQ(logged, "ERRO trust reconcile failed err=\"web-ca: provision: 500\"\n");

  logged.clear();
  r->FetchWebRoot = nullptr;
  stage(sys::Context::Background());
  EXPECT_EQ(logged,
            "INFO trust web_ca_changed=false web_ca=\"\" dns_healthy=false dns_changed=true "
            "dns=\"resolver ensured; no probe configured\"\n");
}

TEST(TrustStageTest, BuiltOnlyWhenEnabled) {
  testing::ScopedEnv env{{"FENLO_TRUST_ENABLED", nullptr}};
  testing::FakeHost fake;
  config::Config cfg;
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  cfg.Trust.Enabled = false;
  EXPECT_EQ(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
  testing::ScopedEnv on{{"FENLO_TRUST_ENABLED", "true"}};
  EXPECT_NE(buildTrustReconciler(cfg, nullptr, fake.host), nullptr);
}

}  // namespace
}  // namespace fenlo::daemon
