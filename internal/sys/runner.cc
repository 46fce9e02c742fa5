#include "internal/sys/runner.h"

#include <fcntl.h>
#include <signal.h>

#include <thread>

#include "internal/sys/cmderror.h"
#include "internal/sys/spawn.h"
#include "internal/sys/syscalls.h"
#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

// Announces a must-finish command from before its start (so a supervisor
// never sees the child before it knows the child must finish) until it has
// been reaped.
class mustFinishScope {
 public:
  mustFinishScope(const MustFinishNotice& notice, const Context& ctx)
      : notice_(ctx.MustFinish() ? &notice : nullptr) {
    if (notice_ != nullptr && *notice_) (*notice_)(true);
  }
  ~mustFinishScope() {
    if (notice_ != nullptr && *notice_) (*notice_)(false);
  }
  mustFinishScope(const mustFinishScope&) = delete;
  mustFinishScope& operator=(const mustFinishScope&) = delete;

 private:
  const MustFinishNotice* notice_;
};

}  // namespace

Result<std::string> RealRunner::LookPath(const std::string& program) { return lookPath(program); }

ProcessOutput RealRunner::Run(const Context& ctx, const Command& cmd, Capture capture) {
  if (ctx.Done()) return {"", ctx.Err()};
  Pipe pipe;
  if (capture != Capture::kNone) {
    Result<Pipe> made = MakePipe();
    if (!made) return {"", std::move(made).error()};
    pipe = std::move(*made);
  }
  // Standard error has a pipe of its own unless it is part of the output.
  Pipe errPipe;
  if (capture != Capture::kCombined) {
    Result<Pipe> made = MakePipe();
    if (!made) return {"", std::move(made).error()};
    errPipe = std::move(*made);
  }
  // The input is in the pipe before the program starts, and our end is
  // closed: the program reads it and then the end, and a program that reads
  // nothing can never make this side wait or take a SIGPIPE.
  Pipe inPipe;
  if (!cmd.input.empty()) {
    if (cmd.input.size() > kMaxInput) return {"", Error("run " + cmd.program + ": input longer than a pipe holds")};
    Result<Pipe> made = MakePipe();
    if (!made) return {"", std::move(made).error()};
    inPipe = std::move(*made);
    if (Status written = WriteAll(inPipe.write, cmd.input, "stdin of " + cmd.program); !written) {
      return {"", std::move(written).error()};
    }
    inPipe.write.Reset();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.input.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, inPipe.read.Get(), 0);
  }
  if (capture == Capture::kNone) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe.write.Get(), 1);
  }
  posix_spawn_file_actions_adddup2(&actions, capture == Capture::kCombined ? pipe.write.Get() : errPipe.write.Get(),
                                   2);
  const mustFinishScope announced(notice_, ctx);
  Result<pid_t> pid = spawnProcess(cmd, &actions);
  posix_spawn_file_actions_destroy(&actions);
  pipe.write.Reset();
  errPipe.write.Reset();
  inPipe.read.Reset();
  if (!pid) return {"", std::move(pid).error()};

  // The child's exit, its output and the context's end wake one poll; the
  // end of the context (cancel or deadline) kills the child.
  childWait w;
  w.pid = *pid;
  w.out = std::move(pipe.read);
  w.err = std::move(errPipe.read);
  w.ctx = &ctx;
  bool killed = false;
  w.onCancel = [&w, &killed] {
    w.Signal(SIGKILL);
    killed = true;
  };
  Result<int> wstatus = w.Wait();
  ProcessOutput out{std::move(w.output), Ok()};
  if (!wstatus) {
    out.status = std::move(wstatus).error();
  } else {
    out.status = killed ? Status(ctx.Err()) : WithStderr(exitStatus(*wstatus), w.errOutput);
  }
  return out;
}

namespace {

// The last `limit` bytes of s, starting on a whole UTF-8 sequence.
std::string_view tailOf(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t start = s.size() - limit;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

}  // namespace

std::optional<int> ExitCode(const Error& err) { return err.exitStatus(); }

Status WithStderr(Status failure, std::string_view stderrText) {
  if (failure) return failure;
  const std::string lines = JoinLines(stderrText);
  if (lines.empty()) return failure;
  const std::string escaped = EscapeControls(lines);
  const std::string_view said = tailOf(escaped, kStderrInError);
  const std::string cut = said.size() < escaped.size() ? "..." : "";
  const Error& err = failure.error();
  return err.Retold(err.text() + " (" + cut + std::string(said) + ")");
}

Status RealRunner::Start(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing reads what it prints, and a program that outlives us must not
  // hold whatever reads our output open; its standard error stays ours, the
  // one place a failure of a program started and left alone shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Result<pid_t> pid = spawnProcess(cmd, &actions);
  posix_spawn_file_actions_destroy(&actions);
  const pid_t started = TRY(std::move(pid));
  std::thread([started] { reap(started); }).detach();
  return Ok();
}

std::string CommandLine(const Command& cmd) {
  std::string out = cmd.program;
  for (const std::string& a : cmd.args) {
    out += ' ';
    out += a;
  }
  return out;
}

}  // namespace fenlo::sys
