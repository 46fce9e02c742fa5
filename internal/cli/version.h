#pragma once
#include "internal/cli/command.h"

namespace fenlo::cli {

// `fenlo version [--short]`: the build information.
Command newVersionCmd();

}  // namespace fenlo::cli
