// fenlo: the administrator's command-line tool.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/root.h"
#include "internal/sys/style.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  fenlo::sys::RealHost real;
  const fenlo::cli::Styles styles = fenlo::cli::newStyles(fenlo::sys::DetectColorMode(stdout, real.env));
  fenlo::cli::Command root = fenlo::cli::newRootCmd(styles, real.host);
  return fenlo::cli::Execute(root, args);
}
