#pragma once
#include <functional>
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/leave/leave.h"
#include "internal/sys/host.h"

namespace fenlo::cli {

// `fenlo leave [--yes] [--config PATH]`: asks on a terminal, refuses
// without --yes elsewhere, then runs leave::Leave and prints each step.
Command newLeaveCmd(const Styles& styles, const sys::Host& host);

}  // namespace fenlo::cli
