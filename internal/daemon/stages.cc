#include "internal/daemon/stages.h"

namespace fenlo::daemon {

Stage repoStage(repoConfigure configure, Logger& log) {
  return [configure = std::move(configure), &log](const sys::Context& ctx) {
    repo::Report report;
    if (sys::Status err = configure(ctx, report); !err) {
      log.Error("repo configure failed", {{"err", err.error()}});
      return;
    }
    if (report.Skipped) return;
    log.Info("repo", {{"block_changed", report.BlockChanged},
                      {"source_added", report.SourceAdded},
                      {"key_imported", report.KeyImported},
                      {"reason", report.Reason}});
  };
}

}  // namespace fenlo::daemon
