#pragma once
#include <string>

#include "internal/cli/command.h"
#include "internal/status/status.h"
#include "internal/sys/style.h"

namespace fenlo::cli {

// `fenlo status [--json]`: the local fleet state; always exits 0.
Command newStatusCmd(const sys::Host& host);

}  // namespace fenlo::cli
