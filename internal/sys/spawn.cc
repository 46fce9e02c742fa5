#include "internal/sys/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace fenlo::sys {
namespace {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> argv(const std::string& path, const Command& cmd) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(cmd.program.empty() ? path.c_str() : cmd.program.c_str()));
  for (const std::string& a : cmd.args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Milliseconds until `until` for poll, rounded up so a wake-up is never early.
int millisUntil(TimePoint until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::system_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Error("exec: no command");
  if (program.find('/') != std::string::npos) {
    if (isExecutable(program)) return program;
    return Error("exec: \"" + program + "\": not an executable file", ErrNotExist);
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += program;
    if (isExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return Error("exec: \"" + program + "\": executable file not found in $PATH", ErrNotExist);
}

Result<pid_t> spawnProcess(const Command& cmd, posix_spawn_file_actions_t* actions, spawnOptions options) {
  Result<std::string> path = lookPath(cmd.program);
  if (!path) return std::move(path).error();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  if (options.blockStopSignals) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args = argv(*path, cmd);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::FromErrno("exec", cmd.program, rc);
  return pid;
}

Status exitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return Ok();
    return Error("exit status " + std::to_string(code), ErrExitStatus);
  }
  if (WIFSIGNALED(wstatus)) {
    return Error(std::string("signal: ") + strsignal(WTERMSIG(wstatus)), ErrExitStatus);
  }
  return Error("exit status unknown", ErrExitStatus);
}

void childWait::Signal(int sig) const {
  if (pidfd_ >= 0) {
    (void)pidfdSendSignal(pidfd_, sig);
  } else {
    ::kill(pid, sig);  // not reaped yet, so the pid is still the child's
  }
}

Result<int> childWait::Wait() {
  pidfd_ = pidfdOpen(pid);
  if (pidfd_ < 0) {
    // Only kernels before 5.3 lack pidfds; the child must not outlive us.
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeFD(in);
    closeFD(out);
    return Error::FromErrno("pidfd_open", "", err);
  }
  const int cancelFD = ctx != nullptr ? ctx->CancelFD().value_or(-1) : -1;
  bool cancelSeen = false;
  bool exited = false;
  if (in >= 0 && input.empty()) closeFD(in);
  // Input goes in as the child takes it; a full pipe must not block the wait.
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  char buf[8192];
  while (!exited) {
    if (!cancelSeen && ctx != nullptr && ctx->Done()) {
      // A deadline of the context itself counts as its end too.
      cancelSeen = true;
      if (onCancel) onCancel();
    }
    std::vector<pollfd> fds{{pidfd_, POLLIN, 0}};
    const auto watch = [&fds](int fd, short events) {
      fds.push_back({fd, events, 0});
      return fds.size() - 1;
    };
    const size_t outAt = out >= 0 ? watch(out, POLLIN) : 0;
    const size_t inAt = in >= 0 ? watch(in, POLLOUT) : 0;
    const size_t extraAt = extra >= 0 ? watch(extra, POLLIN) : 0;
    const size_t cancelAt = !cancelSeen && cancelFD >= 0 ? watch(cancelFD, POLLIN) : 0;
    std::optional<TimePoint> until = deadline;
    if (!cancelSeen && ctx != nullptr) {
      if (auto d = ctx->Deadline(); d && (!until || *d < *until)) until = d;
    }
    const int rc = ::poll(fds.data(), fds.size(), until ? millisUntil(*until) : -1);
    if (rc < 0 && errno != EINTR) return Error::FromErrno("poll", "", errno);
    if (rc < 0) continue;
    if (deadline && std::chrono::system_clock::now() >= *deadline) {
      deadline.reset();
      // Taken out first: the handler may install the next one.
      std::function<void()> handler = std::move(onDeadline);
      onDeadline = nullptr;
      if (handler) handler();
    }
    if (outAt != 0 && fds[outAt].revents != 0) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) closeFD(out);
    }
    if (inAt != 0 && fds[inAt].revents != 0) {
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that stops reading (or has gone) just gets no more input.
      if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) closeFD(in);
    }
    if (extraAt != 0 && fds[extraAt].revents != 0 && onExtra) onExtra();
    // The cancel descriptor is handled by the Done() test at the loop's top.
    (void)cancelAt;
    exited = (fds[0].revents & POLLIN) != 0;
  }
  closeFD(in);
  if (out >= 0) {
    // What the child wrote before it exited is all in the pipe already.
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    closeFD(out);
  }
  if (beforeReap) beforeReap();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  closeFD(pidfd_);
  return wstatus;
}

}  // namespace fenlo::sys
