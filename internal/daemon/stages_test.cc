#include "internal/daemon/stages.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fenlo::daemon
