#include "internal/sys/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/sys/spawn.h"

namespace fenlo::sys {
namespace {

int waitFor(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

Result<std::string> RealRunner::LookPath(const std::string& program) { return lookPath(program); }

ProcessOutput RealRunner::Run(const Context& ctx, const Command& cmd, Capture capture) {
  if (ctx.Done()) return {"", ctx.Err()};
  int fds[2] = {-1, -1};
  if (capture != Capture::kNone && ::pipe2(fds, O_CLOEXEC) != 0) {
    return {"", Error::FromErrno("pipe", "", errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::kNone) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (capture == Capture::kCombined) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  Result<pid_t> pid = spawnProcess(cmd, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  if (!pid) {
    if (fds[0] >= 0) ::close(fds[0]);
    return {"", std::move(pid).error()};
  }

  // The child's exit, its output and the context's end wake one poll; the
  // end of the context (cancel or deadline) kills the child.
  childWait w;
  w.pid = *pid;
  w.out = fds[0];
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
    out.status = killed ? Status(ctx.Err()) : exitStatus(*wstatus);
  }
  return out;
}

Status RealRunner::Start(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Result<pid_t> pid = spawnProcess(cmd, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return std::move(pid).error();
  std::thread([p = *pid] { waitFor(p); }).detach();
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
