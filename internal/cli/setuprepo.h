#pragma once
#include <functional>
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/repo/repo.h"
#include "internal/sys/context.h"

namespace fenlo::cli {

// The command's outside step: one Configure of the repo module.
using repoConfigurer = std::function<sys::Status(const sys::Context& ctx, repo::Report& report)>;

// `fenlo setup-repo`: points pacman or apt at the fleet repository.
Command newSetupRepoCmd(const Styles& styles, repoConfigurer configure);

enum class SetupRepoOutcome { kDone, kFailed };

// The two-line summary of a report, blank lines around: a tick when done, a
// cross when skipped or failed.
std::string printSetupRepoReport(const repo::Report& report, const Styles& styles,
                                 SetupRepoOutcome outcome = SetupRepoOutcome::kDone);

}  // namespace fenlo::cli
