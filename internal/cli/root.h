#pragma once
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/sys/host.h"

namespace fenlo::cli {

// The whole `fenlo` tree with every registered subcommand.
Command newRootCmd(const Styles& styles, sys::Host& host);

// Parses args (args[0] is the program name), runs the selected command and
// returns the process exit status: 0 on success, 1 on any failure. Failures
// go to standard error: the parser's error line and the failing command's
// usage, then the bare error text.
int Execute(Command& root, const std::vector<std::string>& args);

}  // namespace fenlo::cli
