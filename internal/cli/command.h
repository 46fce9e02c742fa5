#pragma once
// The cli module owns the `fenlo` command tree: the root, each subcommand's
// flags and action, and the output styles the commands share.
//
// A Command pairs a CLI11 parser node with an action that returns a Status.
// Parsing fills the flag variables the action captured; Execute then runs the
// action of the command that was selected. Actions never print their final
// error; Execute does.
#include <CLI/CLI.hpp>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::cli {

// What the program hands the command it runs: the context a stop signal
// cancels, the streams for output and errors, and the terminal to ask a
// question on: null when standard input is not a terminal.
struct Invocation {
  const sys::Context& ctx;
  std::ostream& out;
  std::ostream& err;
  std::istream* terminal = nullptr;
};

// A failure the command has already shown in full on its output (a health
// report with its failed lines): Execute exits 1 without printing it again.
inline const sys::ErrorKind ErrShown{"failure shown above"};

// How Execute shows a failure of the command's action: the parser's way
// (the error, the usage, the error again), or one line for a command whose
// failures are answers rather than misuse (leave refusing without --yes).
enum class Failures { kWithUsage, kOneLine };

struct Command {
  std::shared_ptr<CLI::App> app;
  std::function<sys::Status(const Invocation&)> run;  // empty for a command that only groups others
  std::vector<Command> children;
  Failures failures = Failures::kWithUsage;
};

// A new parser node with the usage word and short description.
Command newCommand(const std::string& name, const std::string& shortDescription);

// Accepts and ignores positional arguments, while unknown flags stay errors.
void ignorePositionals(Command& cmd);

}  // namespace fenlo::cli
