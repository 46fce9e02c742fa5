/*
 * Turns calls that report through a return code and errno into Result and Status values. Calls
 * that create a single descriptor pass through owned, WriteAll and the eventfd helpers build on
 * Write and Read, and Poll takes its timeout from pollTimeout. Calls that may block for long, such
 * as read, poll and waitpid, run in loops that repeat on EINTR, while short ones such as stat or
 * chmod are tried once. No state is kept here between calls.
 */
#include "internal/sys/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace fenlo::sys {

namespace {

// Takes the raw result of a call that creates a descriptor. It must run directly after that call,
// since a negative fd is explained by the errno still set from it.
Result<FD> owned(int fd, std::string_view op, std::string_view name) {
  if (fd < 0) return Error::FromErrno(op, name, errno);
  return FD(fd);
}

}  // namespace

Result<FD> Open(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    // Opening a FIFO or a slow device can block and be interrupted by a signal; errno means
    // something only when fd is negative.
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return owned(fd, "open", path);
}

Result<Pipe> MakePipe() {
  int fds[2] = {-1, -1};
  // pipe2 sets close-on-exec as it creates the pipe. Setting it afterwards would leave a moment in
  // which another thread could fork and exec a program that inherits both ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", "", errno);
  return Pipe{FD(fds[0]), FD(fds[1])};
}

Result<FD> Eventfd(unsigned initial, int flags) { return owned(::eventfd(initial, flags), "eventfd", ""); }

Result<FD> Signalfd(const sigset_t& signals, int flags) {
  // The -1 asks for a new descriptor instead of changing the signal set of an existing one.
  return owned(::signalfd(-1, &signals, flags), "signalfd", "");
}

Result<FD> Socket(int domain, int type, int protocol) { return owned(::socket(domain, type, protocol), "socket", ""); }

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
Result<FD> PidfdOpen(pid_t pid) {
  return owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open", "");
}

Status PidfdSendSignal(const FD& pidfd, int sig) {
  // The null siginfo makes the kernel fill in the same sender details as for kill.
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) != 0) {
    return Error::FromErrno("pidfd_send_signal", "", errno);
  }
  return Ok();
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
void SetNonBlocking(const FD& fd) { ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK); }

Result<size_t> Read(const FD& fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read", name, errno);
  }
}

Result<size_t> Write(const FD& fd, std::string_view data, std::string_view name) {
  for (;;) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("write", name, errno);
  }
}

// Drops what each write took and goes on with the rest: if 3 of 10 bytes are taken, the next write
// starts at the fourth. An error ends the loop with the earlier bytes already written, and on a
// non-blocking descriptor EAGAIN is such an error.
Status WriteAll(const FD& fd, std::string_view data, std::string_view name) {
  while (!data.empty()) data.remove_prefix(TRY(Write(fd, data, name)));
  return Ok();
}

Status Fsync(const FD& fd, std::string_view name) {
  if (::fsync(fd.Get()) != 0) return Error::FromErrno("sync", name, errno);
  return Ok();
}

Result<bool> TryLock(const FD& fd, std::string_view name) {
  // The lock belongs to the open file description, not to the process: duplicates of fd share it,
  // and it lasts until it is unlocked or the last of them is closed.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return Error::FromErrno("lock", name, errno);
}

void SetCloseOnExec(const FD& fd) { ::fcntl(fd.Get(), F_SETFD, ::fcntl(fd.Get(), F_GETFD) | FD_CLOEXEC); }

Result<size_t> SendTo(const FD& fd, std::string_view data, int flags, const sockaddr* addr, socklen_t len,
                      std::string_view name) {
  for (;;) {
    const ssize_t n = ::sendto(fd.Get(), data.data(), data.size(), flags, addr, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("send to", name, errno);
  }
}

void EventfdWake(const FD& fd) {
  // An eventfd transfers its counter as a 64-bit integer in host byte order, so the write must
  // hand over eight bytes.
  const uint64_t one = 1;
  (void)Write(fd, std::string_view(reinterpret_cast<const char*>(&one), sizeof one), "");
}

void EventfdDrain(const FD& fd) {
  // One read returns the whole counter and resets it to zero, unless the eventfd was made with
  // EFD_SEMAPHORE, which takes one at a time.
  uint64_t count = 0;
  (void)Read(fd, std::span(reinterpret_cast<char*>(&count), sizeof count), "");
}

namespace {

// Milliseconds until `until` for poll, rounded up so a wake-up is never
// early; -1 (no limit) without one.
int pollTimeout(std::optional<Deadline> until) {
  if (!until) return -1;
  // With 30.5 ms left this gives 31; truncating to 30 would let poll return before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  // A deadline already past must give 0, a check without waiting, since poll takes a negative
  // timeout as no limit.
  if (left.count() <= 0) return 0;
  // The count is wider than int; a plain cast of a large one could come out negative and so wait
  // without limit.
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

Result<int> Poll(std::span<pollfd> fds, std::optional<Deadline> until) {
  for (;;) {
    // The timeout is worked out anew on each turn, so repeated signals cannot stretch the wait
    // beyond the deadline.
    const int n = ::poll(fds.data(), fds.size(), pollTimeout(until));
    if (n >= 0) return n;
    if (errno != EINTR) return Error::FromErrno("poll", "", errno);
  }
}

void Nanosleep(std::chrono::nanoseconds length) {
  // Rounding down keeps the nanosecond part between 0 and 999999999, as timespec requires: 1.5 s
  // becomes 1 s and 500000000 ns. A negative length gives negative seconds, which the kernel
  // rejects, so the loop ends without sleeping.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(length);
  timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
  // clock_nanosleep returns the error number itself and does not set errno. When interrupted it
  // stores the time remaining in left, so the next turn sleeps only for the rest.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return st;
}

Result<struct stat> Fstat(const FD& fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error::FromErrno("stat", name, errno);
  return st;
}

Status Access(const std::string& path, int mode) {
  if (::access(path.c_str(), mode) != 0) return Error::FromErrno("access", path, errno);
  return Ok();
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Error::FromErrno("mkdir", path, errno);
  return Ok();
}

Status Rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Error::FromErrno("rmdir", path, errno);
  return Ok();
}

Status Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("unlink", path, errno);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  // The error takes one name, so the source path goes into the operation text and the target is
  // the name.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno("rename " + from, to, errno);
  return Ok();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Error::FromErrno("chmod", path, errno);
  return Ok();
}

Status Fchmod(const FD& fd, mode_t mode, std::string_view name) {
  if (::fchmod(fd.Get(), mode) != 0) return Error::FromErrno("chmod", name, errno);
  return Ok();
}

Status Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return Error::FromErrno("chown", path, errno);
  return Ok();
}

Result<std::string> Readlink(const std::string& path) {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::FromErrno("readlink", path, errno);
  // readlink adds no terminating zero, so the length has to come from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

Status Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return Error::FromErrno("symlink", path, errno);
  return Ok();
}

Result<uint64_t> Getrandom() {
  uint64_t value = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // Up to 256 bytes come whole once the pool is ready; only a signal
    // during the first wait for it interrupts.
    if (n >= 0 || errno != EINTR) return Error::FromErrno("getrandom", "", n >= 0 ? EIO : errno);
  }
}

Result<std::string> Gethostname() {
  // HOST_NAME_MAX leaves out the terminating zero, hence the extra byte.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return Error::FromErrno("gethostname", "", errno);
  return std::string(name.data());
}

pid_t Getpid() { return ::getpid(); }

uid_t Geteuid() { return ::geteuid(); }

gid_t Getegid() { return ::getegid(); }

Status Kill(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return Error::FromErrno("kill", std::to_string(pid), errno);
  return Ok();
}

Result<int> Waitpid(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    // The value is the raw status, to be taken apart with WIFEXITED, WEXITSTATUS and the like.
    // Success reaps the child, so a second wait for the same pid fails.
    if (::waitpid(pid, &wstatus, 0) >= 0) return wstatus;
    if (errno != EINTR) return Error::FromErrno("wait", std::to_string(pid), errno);
  }
}

Status Raise(int sig) {
  if (::raise(sig) != 0) return Error::FromErrno("raise", "", errno);
  return Ok();
}

Status SetSignalDisposition(int sig, Disposition disposition) {
  struct sigaction action {};
  // Both dispositions replace a handler installed earlier. An ignored signal stays ignored across
  // exec, so started programs inherit kIgnore unless it is reset.
  action.sa_handler = disposition == Disposition::kIgnore ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) return Error::FromErrno("sigaction", "", errno);
  return Ok();
}

}  // namespace fenlo::sys
