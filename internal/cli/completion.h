#pragma once
// `fenlo completion bash|zsh|fish` and `fenlo help [COMMAND...]`, both read
// from the command tree itself, so a new command or flag shows up in the
// completion scripts and help without further edits.
#include <string>
#include <vector>

#include "internal/cli/command.h"

namespace fenlo::cli {

// What completion knows of one command: its path below the root ("" for
// the root, "config set"), subcommands, flags and the flags that take a
// value.
struct completionNode {
  std::string path;
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, short description
  std::vector<std::pair<std::string, std::string>> flags;        // "--name" or "-n", help
  std::vector<std::string> valueFlags;
};

// Every command under root, depth first, in registration order. Options
// hidden from help (an empty group) are left out.
std::vector<completionNode> completionTree(const CLI::App& root);

// The scripts; each defines completion for the program named like root.
std::string bashCompletion(const CLI::App& root);
std::string zshCompletion(const CLI::App& root);
std::string fishCompletion(const CLI::App& root);

// Both read the tree of root when they run, so they are built last.
Command newCompletionCmd(const CLI::App& root);
// Also limits root to one subcommand per run, so `help join` describes join.
Command newHelpCmd(CLI::App& root);

}  // namespace fenlo::cli
