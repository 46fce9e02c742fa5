#include "internal/cli/root.h"

#include <fmt/format.h>

#include <ostream>

#include "internal/cli/completion.h"
#include "internal/cli/config.h"
#include "internal/cli/doctor.h"
#include "internal/cli/rotate.h"
#include "internal/cli/setuprepo.h"
#include "internal/cli/join.h"
#include "internal/cli/leave.h"
#include "internal/cli/status.h"
#include "internal/cli/version.h"
#include "internal/sys/text.h"

namespace fenlo::cli {
namespace {

// The deepest command the parser selected, or the root when none was.
Command* selected(Command& cmd) {
  for (Command& child : cmd.children) {
    if (child.app->parsed()) return selected(child);
  }
  return &cmd;
}

void printFailure(std::ostream& err, const Command& cmd, const std::string& message) {
  std::string usage = cmd.app->help("", CLI::AppFormatMode::Normal);
  err << fmt::format("Error: {}\n{}\n{}\n", message, usage, message);
}

void attach(Command& parent, Command child) {
  parent.app->add_subcommand(child.app);
  parent.children.push_back(std::move(child));
}

}  // namespace

Command newCommand(const std::string& name, const std::string& shortDescription) {
  Command cmd;
  cmd.app = std::make_shared<CLI::App>(shortDescription, name);
  return cmd;
}

void ignorePositionals(Command& cmd) {
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd.app->add_option("args", *ignored)->group("");  // an empty group hides it from help
  cmd.app->callback([ignored] {});                   // keeps the storage alive with the app
}

Command NewRootCmd(const Styles& styles, sys::Host& host) {
  // The root is never listed under a parent, so its help shows the long text.
  Command root = newCommand("fenlo", "Enrol machines, rotate certificates, and manage identity in the Fenlo fleet.");
  attach(root, newJoinCmd(styles, host));
  attach(root, newRotateCmd(styles, host));
  attach(root, newStatusCmd(host));
  attach(root, newSetupRepoCmd(styles, [&host](const sys::Context& ctx, repo::Report& report) {
           return repo::Configurer(host).Configure(ctx, report);
         }));
  attach(root, newConfigCmd(styles, host.files));
  attach(root, newLeaveCmd(styles, host));
  attach(root, newDoctorCmd(host));
  attach(root, newVersionCmd());
  attach(root, newCompletionCmd(*root.app));  // these two read the tree above, so they come last
  attach(root, newHelpCmd(*root.app));
  return root;
}

int Execute(Command& root, const std::vector<std::string>& args, const Invocation& io) {
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  // CLI11 reports parse outcomes by exception; this is the one place they are
  // caught and turned into output and an exit status.
  try {
    root.app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return root.app->exit(e, io.out, io.err);
  } catch (const CLI::CallForAllHelp& e) {
    return root.app->exit(e, io.out, io.err);
  } catch (const CLI::ParseError& e) {
    printFailure(io.err, *selected(root), e.what());
    return 1;
  }
  Command* cmd = selected(root);
  if (!cmd->run) {
    io.out << cmd->app->help();
    return 0;
  }
  sys::Status status = cmd->run(io);
  if (!status && status.error().Is(ErrShown)) return 1;
  if (!status) {
    // Errors carry text from servers and files; a terminal must not act on it.
    const std::string text = sys::EscapeControls(status.error().text());
    if (cmd->failures == Failures::kOneLine) {
      io.err << "Error: " << text << "\n";
    } else {
      printFailure(io.err, *cmd, text);
    }
    return 1;
  }
  return 0;
}

}  // namespace fenlo::cli
