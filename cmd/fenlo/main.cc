// fenlo: the administrator's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/root.h"
#include "internal/sys/context.h"
#include "internal/sys/style.h"

int main(int argc, char** argv) {
  // A stop signal cancels the run's context instead of ending the process,
  // so a command can clean up and still print how it ended. The signals are
  // blocked here, before any thread starts, so every thread inherits that.
  const fenlo::sys::Context ctx = fenlo::sys::Context::Background().WithCancel();
  fenlo::sys::CancelOnSignals(ctx);
  std::vector<std::string> args(argv, argv + argc);
  fenlo::sys::RealHost real;
  const fenlo::cli::Styles styles = fenlo::cli::NewStyles(fenlo::sys::DetectColorMode(stdout, real.env));
  fenlo::cli::Command root = fenlo::cli::NewRootCmd(styles, real.host);
  std::istream* terminal = fenlo::sys::IsTerminal(stdin) ? &std::cin : nullptr;
  return fenlo::cli::Execute(root, args, {ctx, std::cout, std::cerr, terminal});
}
