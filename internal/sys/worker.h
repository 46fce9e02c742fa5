#pragma once
// A helper process of this system run to its end under supervision: its
// input handed over on standard input, its answer read from standard output,
// its standard error shared with ours (so its log records go where ours go),
// in a process group of its own. It is stopped politely (SIGTERM) when the
// context ends or its time limit passes, and killed with its whole group
// when it has not gone a grace period later. Whatever is left in its group
// when it exits is killed too.
//
// Steps that must finish. A worker may be running a step that must not be
// cut short once started (a package manager, a trust-store refresh): killed
// half way, it leaves a half-configured package behind. The worker says so
// on descriptor 3 (MustFinishFD), one byte '+' before such a step starts and
// one byte '-' once it has ended; its runner does this for every command on
// a must-finish context (MustFinishNoticeToSupervisor). The polite stop is
// sent to the worker alone, which ends its cancellable work and lets the
// step run on; the kill is held back while a step runs and the grace period
// starts again when the last one has ended. So neither a stop nor the time
// limit signals a package tool, and the supervisor waits for it.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/sys/runner.h"
#include "internal/sys/signals.h"

namespace fenlo::sys {

// Raised as the worker's error once it outlived its limit.
inline const ErrorKind ErrTimeLimit{"time limit"};

// Where a worker announces its must-finish steps to the supervisor.
inline constexpr int MustFinishFD = 3;

struct WorkerOptions {
  std::chrono::nanoseconds limit{std::chrono::hours(1)};
  std::chrono::nanoseconds grace{std::chrono::seconds(10)};
  // Stop signals read while the worker runs: they cancel the context (and so
  // stop the worker). None: only the context is watched.
  StopSignals* stops = nullptr;
};

// The worker's standard output, and its end: success, "exit status N",
// "signal: NAME", a start failure, or ErrTimeLimit when the limit stopped it.
// The worker starts with SIGINT and SIGTERM blocked, so a stop that comes
// before it is ready waits for it instead of killing it.
ProcessOutput RunWorker(const Context& ctx, const Command& cmd, std::string_view input, const WorkerOptions& options);

// In a worker: the runner's notice that writes the announcements on
// MustFinishFD, or none when that descriptor is not the supervisor's pipe
// (a worker run by hand). The descriptor is kept from the worker's children.
// Call it once: the notice owns the descriptor.
MustFinishNotice MustFinishNoticeToSupervisor();

// The path of a program installed beside the running one. Never looked up
// through PATH: a root daemon must not run whatever PATH offers first.
Result<std::string> SiblingProgram(const std::string& name);

}  // namespace fenlo::sys
