#pragma once
// What the runner and the worker supervisor share: starting a program by
// path with posix_spawn, and waiting for it on a pidfd together with its
// output, a context and a time limit, so no wait ever polls on a timer.
#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <vector>

#include "internal/sys/fd.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

// How a child starts besides its descriptors. By default its signal mask is
// empty and SIGPIPE, SIGINT and SIGTERM have their default actions, whatever
// the parent blocked for itself.
struct spawnOptions {
  bool blockStopSignals = false;  // SIGINT and SIGTERM stay blocked, pending until the child takes them
  bool ownProcessGroup = false;   // the child leads a new process group
};

Result<std::string> lookPath(const std::string& program);
// The child gets this process's environment without the service manager's
// NOTIFY_SOCKET, WATCHDOG_PID and WATCHDOG_USEC.
Result<pid_t> spawnProcess(const Command& cmd, posix_spawn_file_actions_t* actions, spawnOptions options = {});

// "exit status N" or "signal: NAME" (kind ErrExitStatus), or success.
Status exitStatus(int wstatus);
// Waits for the child pid to end, reaps it and returns its wait status.
int reap(pid_t pid);

// One child being waited for. `out` (optional) is read to the end into
// `output`; `input` (optional) is written to `in` and then closed. The wait
// ends when the child has exited; after that only output already written is
// read, so a grandchild that keeps the pipe open cannot hold the wait.
struct childWait {
  pid_t pid = -1;
  FD out;
  FD in;
  std::string input;
  std::string output;
  // Optional second output (the child's standard error), read like `out`
  // but of which only the last errKeep bytes are kept.
  FD err;
  std::string errOutput;
  size_t errKeep = 4096;
  // Further descriptors to watch (a signalfd, a pipe from the child); a
  // handler runs when its descriptor is readable (or closed) and returns
  // false to have it watched no longer.
  struct watch {
    int fd = -1;
    std::function<bool()> onReadable;
  };
  std::vector<watch> watches;
  // onDeadline runs once the deadline passes, after it was cleared; it may
  // set the next one (a polite signal first, a kill after a grace period).
  std::optional<Deadline> deadline;
  std::function<void()> onDeadline;
  // Cancellation: while set, a cancelled context runs onCancel once.
  const Context* ctx = nullptr;
  std::function<void()> onCancel;

  // Runs after the child has exited, before it is reaped (while its pid,
  // and so its process group's id, cannot be reused).
  std::function<void()> beforeReap;

  // Sends sig to the child (through its pidfd, so never to a reused pid).
  void Signal(int sig) const;
  // Waits until the child has exited and returns its wait status.
  Result<int> Wait();

 private:
  Status openPidfd();
  void startInput();
  // One poll and what it woke for; true once the child has exited.
  Result<bool> waitOnce();
  void noticeCancel();
  [[nodiscard]] std::vector<pollfd> pollSet() const;
  [[nodiscard]] std::optional<Deadline> nextWake() const;
  void runDueDeadline();
  void writeInput();

  FD pidfd_;
  int cancelFD_ = -1;  // the context's, watched until it has been seen
  bool cancelSeen_ = false;
  size_t written_ = 0;  // bytes of input taken so far
};

}  // namespace fenlo::sys
