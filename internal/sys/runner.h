#pragma once
// Runner: the one seam through which modules start host programs
// (systemctl, apt-get, ip, ...).
//
// RealRunner is written by hand on posix_spawn because no Debian-packaged
// library fits this small need without pulling in a framework: programs are
// found through PATH and get an argument list, never a shell; the context
// kills a child when it ends. A program that is missing or cannot start fails just like one that
// exits non-zero, so callers need only one failure branch.
#include <functional>
#include <string>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

struct Command {
  std::string program;  // looked up in PATH unless it contains a '/'
  std::vector<std::string> args;
  // Given to Run's program on its standard input (/dev/null when empty). It
  // is written into the pipe before the program starts, so it must fit a
  // pipe's buffer (kMaxInput).
  std::string input{};
};

inline constexpr size_t kMaxInput = 4096;

enum class Capture {
  kNone,      // output is discarded
  kStdout,    // standard output is returned, standard error discarded
  kCombined,  // standard output and error, interleaved as written
};

// The output captured so far, and the outcome. error is set on a non-zero
// exit ("exit status N", kind ErrExitStatus), a start failure, or when the
// context ended (the child is killed).
struct ProcessOutput {
  std::string output;
  Status status;
};

// "program arg1 arg2", for log lines and test recordings only; never executed.
std::string CommandLine(const Command& cmd);

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end.
  virtual ProcessOutput Run(const Context& ctx, const Command& cmd, Capture capture) = 0;
  // Starts the command without waiting; it is reaped in the background.
  // Its standard input and output are /dev/null, its standard error ours.
  virtual Status Start(const Command& cmd) = 0;
  // The full path of a program found through PATH, or an error.
  virtual Result<std::string> LookPath(const std::string& program) = 0;

  // Runs a program to its end with its output discarded: only the outcome.
  Status RunQuiet(const Context& ctx, std::string program, std::vector<std::string> args) {
    return Run(ctx, Command{std::move(program), std::move(args)}, Capture::kNone).status;
  }
};

// Told when a command on a must-finish context (Context::MustFinish) starts
// (true) and when it has ended (false), so that a supervisor holds back its
// kill meanwhile: a package manager stopped half way leaves a broken package.
using MustFinishNotice = std::function<void(bool running)>;

class RealRunner final : public Runner {
 public:
  RealRunner() = default;
  explicit RealRunner(MustFinishNotice notice) : notice_(std::move(notice)) {}

  ProcessOutput Run(const Context& ctx, const Command& cmd, Capture capture) override;
  Status Start(const Command& cmd) override;
  Result<std::string> LookPath(const std::string& program) override;

 private:
  MustFinishNotice notice_;
};

}  // namespace fenlo::sys
