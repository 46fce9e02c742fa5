#include "internal/sys/worker.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/sys/spawn.h"
#include "internal/sys/syscalls.h"

namespace fenlo::sys {
namespace {

std::string limitText(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "time limit of " + amount + " exceeded";
}

// The worker on fresh pipes (standard input and output, and the must-finish
// announcements on MustFinishFD), with its stop signals blocked, in a
// process group of its own; the ends it took are closed here.
Status startWorker(const Command& cmd, childWait& w, FD& steps) {
  Pipe in = TRY(MakePipe());
  Pipe out = TRY(MakePipe());
  Pipe announced = TRY(MakePipe());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, announced.write.Get(), MustFinishFD);
  Result<pid_t> pid = spawnProcess(cmd, &actions, {.blockStopSignals = true, .ownProcessGroup = true});
  posix_spawn_file_actions_destroy(&actions);
  w.pid = TRY(std::move(pid));
  w.in = std::move(in.write);
  w.out = std::move(out.read);
  SetNonBlocking(announced.read);
  steps = std::move(announced.read);
  return Ok();
}

// The worker's must-finish steps as it announces them: how many run now.
class stepCount {
 public:
  explicit stepCount(FD fd) : fd_(std::move(fd)) {}
  // Takes what has been announced so far; false once the worker can
  // announce no more (it closed the pipe or has gone).
  bool Take() {
    char buf[256];
    while (!closed_) {
      const Result<size_t> n = Read(fd_, buf, "");
      if (!n && n.error().errnum() == EAGAIN) return true;
      if (!n || *n == 0) {
        closed_ = true;
        running_ = 0;  // nothing is left that could say a step has ended
        break;
      }
      for (char c : std::string_view(buf, *n)) {
        if (c == '+') ++running_;
        if (c == '-' && running_ > 0) --running_;
      }
    }
    return false;
  }
  [[nodiscard]] bool Running() {
    Take();
    return running_ > 0;
  }
  [[nodiscard]] int Get() const { return fd_.Get(); }

 private:
  sys::FD fd_;  // kept open to the end: the wait polls its number
  bool closed_ = false;
  int running_ = 0;
};

// How a worker is stopped: the context's end or its time limit asks it
// politely (SIGTERM), so it ends its cycle through its own context; a worker
// still there after the grace period goes with everything it started, but
// never while a step it announced as must-finish runs.
class workerStopper {
 public:
  workerStopper(childWait& w, const WorkerOptions& options, stepCount& steps)
      : w_(w), grace_(options.grace), steps_(steps) {
    w.deadline = std::chrono::steady_clock::now() + options.limit;
    w.onDeadline = [this] {
      overLimit_ = true;
      stop();
    };
    w.onCancel = [this] { stop(); };
    // Whatever the worker started and left behind (a crash mid-command)
    // goes with it: nothing of a cycle runs on unsupervised.
    w.beforeReap = [&w] { (void)Kill(-w.pid, SIGKILL); };
    if (options.stops != nullptr) {
      w.watches.push_back({options.stops->FD(), [stops = options.stops] {
                             stops->Take();
                             return true;
                           }});
    }
    w.watches.push_back({steps.Get(), [this] { return stepsChanged(); }});
  }
  workerStopper(const workerStopper&) = delete;
  workerStopper& operator=(const workerStopper&) = delete;

  [[nodiscard]] bool overLimit() const { return overLimit_; }

 private:
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    w_.Signal(SIGTERM);
    armKill();
  }
  void armKill() {
    w_.deadline = std::chrono::steady_clock::now() + grace_;
    w_.onDeadline = [this] { killUnlessStepRuns(); };
  }
  void killUnlessStepRuns() {
    if (steps_.Running()) {
      killOwed_ = true;  // armed again once the step has ended
      return;
    }
    (void)Kill(-w_.pid, SIGKILL);  // the group; the worker itself is not reaped yet
    w_.Signal(SIGKILL);
  }
  bool stepsChanged() {
    const bool open = steps_.Take();
    if (killOwed_ && !steps_.Running()) {
      killOwed_ = false;
      armKill();
    }
    return open;
  }

  childWait& w_;
  std::chrono::nanoseconds grace_;
  stepCount& steps_;
  bool stopping_ = false;
  bool overLimit_ = false;
  bool killOwed_ = false;
};

}  // namespace

ProcessOutput RunWorker(const Context& ctx, const Command& cmd, std::string_view input, const WorkerOptions& options) {
  childWait w;
  FD announced;
  if (Status started = startWorker(cmd, w, announced); !started) return {"", std::move(started).error()};
  w.input = std::string(input);
  w.ctx = &ctx;
  stepCount steps(std::move(announced));
  const workerStopper stopper(w, options, steps);
  Result<int> wstatus = w.Wait();
  if (!wstatus) return {std::move(w.output), std::move(wstatus).error()};
  if (stopper.overLimit()) return {std::move(w.output), Error(limitText(options.limit), ErrTimeLimit)};
  return {std::move(w.output), exitStatus(*wstatus)};
}

MustFinishNotice MustFinishNoticeToSupervisor() {
  // The descriptor came with the process; the notice owns it from here on.
  auto pipe = std::make_shared<FD>(MustFinishFD);
  const Result<struct stat> st = Fstat(*pipe, "");
  if (!st || !S_ISFIFO(st->st_mode)) {
    (void)pipe->Release();  // not the supervisor's pipe: left as it was
    return nullptr;
  }
  // Only this process announces; a package tool must not hold the pipe.
  SetCloseOnExec(*pipe);
  return [pipe](bool running) {
    // A supervisor that has gone cannot be told; the step runs all the same.
    (void)Write(*pipe, running ? "+" : "-", "");
  };
}

Result<std::string> SiblingProgram(const std::string& name) {
  const std::string path = TRY(Readlink("/proc/self/exe"));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace fenlo::sys
