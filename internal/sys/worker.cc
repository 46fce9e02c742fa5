#include "internal/sys/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/spawn.h"

namespace fenlo::sys {
namespace {

std::string limitText(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "time limit of " + amount + " exceeded";
}

}  // namespace

ProcessOutput RunWorker(const Context& ctx, const Command& cmd, std::string_view input, const WorkerOptions& options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return {"", Error::FromErrno("pipe", "", err)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  Result<pid_t> pid = spawnProcess(cmd, &actions, {.blockStopSignals = true, .ownProcessGroup = true});
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return {"", std::move(pid).error()};
  }

  childWait w;
  w.pid = *pid;
  w.in = in[1];
  w.input = std::string(input);
  w.out = out[0];
  w.ctx = &ctx;
  bool stopping = false;
  bool overLimit = false;
  // A polite stop lets the worker end its cycle through its own context; a
  // worker still there after the grace period goes with everything it started.
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    w.Signal(SIGTERM);
    w.deadline = std::chrono::system_clock::now() + options.grace;
    w.onDeadline = [&w] {
      ::kill(-w.pid, SIGKILL);  // the group; the worker itself is not reaped yet
      w.Signal(SIGKILL);
    };
  };
  w.deadline = std::chrono::system_clock::now() + options.limit;
  w.onDeadline = [&] {
    overLimit = true;
    stop();
  };
  w.onCancel = stop;
  // Whatever the worker started and left behind (a crash mid-command) goes
  // with it: nothing of a cycle runs on unsupervised.
  w.beforeReap = [&w] { ::kill(-w.pid, SIGKILL); };
  if (options.stops != nullptr) {
    w.extra = options.stops->FD();
    w.onExtra = [&] { options.stops->Take(); };
  }
  Result<int> wstatus = w.Wait();
  if (!wstatus) return {std::move(w.output), std::move(wstatus).error()};
  if (overLimit) return {std::move(w.output), Error(limitText(options.limit), ErrTimeLimit)};
  return {std::move(w.output), exitStatus(*wstatus)};
}

Result<std::string> SiblingProgram(const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return Error::FromErrno("readlink", "/proc/self/exe", errno);
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace fenlo::sys
