#include "internal/sys/spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/sys/syscalls.h"

extern char** environ;

namespace fenlo::sys {
namespace {

bool isExecutable(const std::string& path) {
  const Result<struct stat> st = Stat(path);
  return st && S_ISREG(st->st_mode) && Access(path, X_OK);
}

std::vector<char*> argv(const std::string& path, const Command& cmd) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(cmd.program.empty() ? path.c_str() : cmd.program.c_str()));
  for (const std::string& a : cmd.args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The service manager's variables are for the one process it started: a
// child that inherited NOTIFY_SOCKET could send it messages of its own
// (which systemd refuses, logging "reception only permitted for main PID"
// each time), and a watchdog's variables name a process that is not it.
bool forServiceManagerOnly(std::string_view entry) {
  for (std::string_view name : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

std::vector<char*> childEnvironment() {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!forServiceManagerOnly(*entry)) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

void keepTail(std::string& s, size_t keep) {
  if (s.size() > keep) s.erase(0, s.size() - keep);
}

// Reads what is there into `into`, keeping its last `keep` bytes; closes
// `from` at its end.
void readOutput(FD& from, std::string& into, size_t keep) {
  char buf[8192];
  const Result<size_t> n = Read(from, buf, "");
  if (n) {
    into.append(buf, *n);
    keepTail(into, keep);
  }
  if (n ? *n == 0 : n.error().errnum() != EAGAIN) from.Reset();
}

void drainOutput(FD& from, std::string& into, size_t keep) {
  if (!from.Valid()) return;
  // What the child wrote before it exited is all in the pipe already.
  SetNonBlocking(from);
  char buf[8192];
  for (;;) {
    const Result<size_t> n = Read(from, buf, "");
    if (!n || *n == 0) break;
    into.append(buf, *n);
    keepTail(into, keep);
  }
  from.Reset();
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
  const std::string path = TRY(lookPath(cmd.program));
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
  std::vector<char*> args = argv(path, cmd);
  pid_t pid = 0;
  std::vector<char*> env = childEnvironment();
  int rc = posix_spawn(&pid, path.c_str(), actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::FromErrno("exec", cmd.program, rc);
  return pid;
}

Status exitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return Ok();
    return Error::FromExitStatus(code);
  }
  if (WIFSIGNALED(wstatus)) {
    return Error(std::string("signal: ") + strsignal(WTERMSIG(wstatus)), ErrExitStatus);
  }
  return Error("exit status unknown", ErrExitStatus);
}

int reap(pid_t pid) {
  // Only a pid that is not this process's child fails, and it has no status.
  return Waitpid(pid).value_or(0);
}

void childWait::Signal(int sig) const {
  if (pidfd_.Valid()) {
    (void)PidfdSendSignal(pidfd_, sig);
  } else {
    (void)Kill(pid, sig);  // not reaped yet, so the pid is still the child's
  }
}

Result<int> childWait::Wait() {
  TRY(openPidfd());
  cancelFD_ = ctx != nullptr ? ctx->CancelFD().value_or(-1) : -1;
  startInput();
  while (!TRY(waitOnce())) {
  }
  in.Reset();
  drainOutput(out, output, std::string::npos);
  drainOutput(err, errOutput, errKeep);
  if (beforeReap) beforeReap();
  const int wstatus = reap(pid);
  pidfd_.Reset();
  return wstatus;
}

Status childWait::openPidfd() {
  Result<FD> fd = PidfdOpen(pid);
  if (fd) {
    pidfd_ = std::move(*fd);
    return Ok();
  }
  // Only kernels before 5.3 lack pidfds; the child must not outlive us.
  (void)Kill(pid, SIGKILL);
  (void)reap(pid);
  in.Reset();
  out.Reset();
  err.Reset();
  return std::move(fd).error();
}

void childWait::startInput() {
  if (input.empty()) {
    in.Reset();
    return;
  }
  // Input goes in as the child takes it; a full pipe must not block the wait.
  if (in.Valid()) SetNonBlocking(in);
}

namespace {

short reventsOf(const std::vector<pollfd>& fds, int fd) {
  for (const pollfd& p : fds) {
    if (fd >= 0 && p.fd == fd) return p.revents;
  }
  return 0;
}

}  // namespace

Result<bool> childWait::waitOnce() {
  noticeCancel();
  std::vector<pollfd> fds = pollSet();
  TRY(Poll(fds, nextWake()));
  runDueDeadline();
  if (reventsOf(fds, out.Get()) != 0) readOutput(out, output, std::string::npos);
  if (reventsOf(fds, err.Get()) != 0) readOutput(err, errOutput, errKeep);
  if (reventsOf(fds, in.Get()) != 0) writeInput();
  for (watch& x : watches) {
    if (reventsOf(fds, x.fd) != 0 && !x.onReadable()) x.fd = -1;
  }
  return (fds.front().revents & POLLIN) != 0;
}

void childWait::noticeCancel() {
  if (cancelSeen_ || ctx == nullptr || !ctx->Done()) return;
  // A deadline of the context itself counts as its end too.
  cancelSeen_ = true;
  if (onCancel) onCancel();
}

std::vector<pollfd> childWait::pollSet() const {
  std::vector<pollfd> fds{{pidfd_.Get(), POLLIN, 0}};
  if (out.Valid()) fds.push_back({out.Get(), POLLIN, 0});
  if (err.Valid()) fds.push_back({err.Get(), POLLIN, 0});
  if (in.Valid()) fds.push_back({in.Get(), POLLOUT, 0});
  for (const watch& x : watches) {
    if (x.fd >= 0) fds.push_back({x.fd, POLLIN, 0});
  }
  // It only wakes the poll: noticeCancel acts on the context's end.
  if (!cancelSeen_ && cancelFD_ >= 0) fds.push_back({cancelFD_, POLLIN, 0});
  return fds;
}

std::optional<Deadline> childWait::nextWake() const {
  std::optional<Deadline> until = deadline;
  if (!cancelSeen_ && ctx != nullptr) {
    if (auto d = ctx->Deadline(); d && (!until || *d < *until)) until = d;
  }
  return until;
}

void childWait::runDueDeadline() {
  if (!deadline || std::chrono::steady_clock::now() < *deadline) return;
  deadline.reset();
  // Taken out first: the handler may install the next one.
  std::function<void()> handler = std::move(onDeadline);
  onDeadline = nullptr;
  if (handler) handler();
}


void childWait::writeInput() {
  const Result<size_t> n = Write(in, std::string_view(input).substr(written_), "");
  if (n) written_ += *n;
  // A child that stops reading (or has gone) just gets no more input.
  if (written_ == input.size() || (!n && n.error().errnum() != EAGAIN)) in.Reset();
}


}  // namespace fenlo::sys
