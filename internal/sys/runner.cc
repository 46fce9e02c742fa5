#include "internal/sys/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace fenlo::sys {
namespace {

// How often a waiting runner looks at its context while the child is quiet.
constexpr int kPollMillis = 50;

Result<std::string> lookPath(const std::string& program);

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

// Spawns with default signal handling and an empty signal mask, whatever the
// parent blocked for its own signal thread.
Result<pid_t> spawn(const Command& cmd, posix_spawn_file_actions_t* actions) {
  Result<std::string> path = lookPath(cmd.program);
  if (!path) return std::move(path).error();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

int waitFor(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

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
  Result<pid_t> pid = spawn(cmd, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  if (!pid) {
    if (fds[0] >= 0) ::close(fds[0]);
    return {"", std::move(pid).error()};
  }

  ProcessOutput out;
  bool killed = false;
  if (fds[0] >= 0) {
    char buf[8192];
    for (;;) {
      if (!killed && ctx.Done()) {
        ::kill(*pid, SIGKILL);
        killed = true;
      }
      pollfd p{fds[0], POLLIN, 0};
      int rc = ::poll(&p, 1, kPollMillis);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  } else {
    // Nothing to read: poll the child's exit so cancellation still kills it.
    for (;;) {
      int wstatus = 0;
      pid_t r = ::waitpid(*pid, &wstatus, WNOHANG);
      if (r == *pid) {
        out.status = ctx.Done() && killed ? Status(ctx.Err()) : exitStatus(wstatus);
        return out;
      }
      if (r < 0 && errno != EINTR) return {"", Error::FromErrno("wait", cmd.program, errno)};
      if (!killed && ctx.Done()) {
        ::kill(*pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis / 5));
    }
  }
  int wstatus = waitFor(*pid);
  out.status = killed ? Status(ctx.Err()) : exitStatus(wstatus);
  return out;
}

Status RealRunner::Start(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Result<pid_t> pid = spawn(cmd, &actions);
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
