#pragma once
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/sys/host.h"

namespace fenlo::cli {

// The whole `fenlo` tree with every registered subcommand.
Command NewRootCmd(const Styles& styles, sys::Host& host);

// Parses args (args[0] is the program name), runs the selected command with
// io and returns the process exit status: 0 on success, 1 on any failure.
// Failures go to io.err: the parser's error line and the failing command's
// usage, then the bare error text (only "Error: TEXT" for a command with
// Failures::kOneLine); a failure of kind ErrShown only sets the exit status.
int Execute(Command& root, const std::vector<std::string>& args, const Invocation& io);

}  // namespace fenlo::cli
