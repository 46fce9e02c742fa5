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

}  // namespace fenlo::cli
