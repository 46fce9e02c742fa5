#include "internal/sys/worker.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/spawn.h"
#include "internal/sys/syscalls.h"

namespace fenlo::sys {
namespace {

std::string limitText(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "time limit of " + amount + " exceeded";
}

// The worker on two fresh pipes, with its stop signals blocked, in a
// process group of its own; the ends it took are closed here.
Status startWorker(const Command& cmd, childWait& w) {
  Pipe in = TRY(MakePipe());
  Pipe out = TRY(MakePipe());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.Get(), 1);
  Result<pid_t> pid = spawnProcess(cmd, &actions, {.blockStopSignals = true, .ownProcessGroup = true});
  posix_spawn_file_actions_destroy(&actions);
  w.pid = TRY(std::move(pid));
  w.in = std::move(in.write);
  w.out = std::move(out.read);
  return Ok();
}

// How a worker is stopped: the context's end or its time limit asks it
// politely (SIGTERM), so it ends its cycle through its own context; a worker
// still there after the grace period goes with everything it started.
class workerStopper {
 public:
  workerStopper(childWait& w, const WorkerOptions& options) : w_(w), grace_(options.grace) {
    w.deadline = std::chrono::system_clock::now() + options.limit;
    w.onDeadline = [this] {
      overLimit_ = true;
      stop();
    };
    w.onCancel = [this] { stop(); };
    // Whatever the worker started and left behind (a crash mid-command)
    // goes with it: nothing of a cycle runs on unsupervised.
    w.beforeReap = [&w] { ::kill(-w.pid, SIGKILL); };
    if (options.stops != nullptr) {
      w.extra = options.stops->FD();
      w.onExtra = [stops = options.stops] { stops->Take(); };
    }
  }
  workerStopper(const workerStopper&) = delete;
  workerStopper& operator=(const workerStopper&) = delete;

  [[nodiscard]] bool overLimit() const { return overLimit_; }

 private:
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    w_.Signal(SIGTERM);
    w_.deadline = std::chrono::system_clock::now() + grace_;
    w_.onDeadline = [&w = w_] {
      ::kill(-w.pid, SIGKILL);  // the group; the worker itself is not reaped yet
      w.Signal(SIGKILL);
    };
  }

  childWait& w_;
  std::chrono::nanoseconds grace_;
  bool stopping_ = false;
  bool overLimit_ = false;
};

}  // namespace

ProcessOutput RunWorker(const Context& ctx, const Command& cmd, std::string_view input, const WorkerOptions& options) {
  childWait w;
  if (Status started = startWorker(cmd, w); !started) return {"", std::move(started).error()};
  w.input = std::string(input);
  w.ctx = &ctx;
  const workerStopper stopper(w, options);
  Result<int> wstatus = w.Wait();
  if (!wstatus) return {std::move(w.output), std::move(wstatus).error()};
  if (stopper.overLimit()) return {std::move(w.output), Error(limitText(options.limit), ErrTimeLimit)};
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
