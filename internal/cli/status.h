#pragma once
#include <string>

#include "internal/cli/command.h"
#include "internal/status/status.h"
#include "internal/sys/style.h"

namespace fenlo::cli {

// `fenlo status [--json]`: the local fleet state; always exits 0.
Command newStatusCmd(const sys::Host& host);

// The status table, built with its own marks and title style for `mode`.
std::string printStatusTable(const status::StatusReport& report, sys::ColorMode mode);

}  // namespace fenlo::cli
