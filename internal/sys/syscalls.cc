#include "internal/sys/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace fenlo::sys {

namespace {

Result<FD> owned(int fd, std::string_view op, std::string_view name) {
  if (fd < 0) return Error::FromErrno(op, name, errno);
  return FD(fd);
}

}  // namespace

Result<FD> Open(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return owned(fd, "open", path);
}

Result<Pipe> MakePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", "", errno);
  return Pipe{FD(fds[0]), FD(fds[1])};
}

Result<FD> Eventfd(unsigned initial, int flags) { return owned(::eventfd(initial, flags), "eventfd", ""); }

Result<FD> Signalfd(const sigset_t& signals, int flags) {
  return owned(::signalfd(-1, &signals, flags), "signalfd", "");
}

Result<FD> Socket(int domain, int type, int protocol) { return owned(::socket(domain, type, protocol), "socket", ""); }

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
Result<FD> PidfdOpen(pid_t pid) {
  return owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open", "");
}

Status PidfdSendSignal(const FD& pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) != 0) {
    return Error::FromErrno("pidfd_send_signal", "", errno);
  }
  return Ok();
}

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

Status WriteAll(const FD& fd, std::string_view data, std::string_view name) {
  while (!data.empty()) data.remove_prefix(TRY(Write(fd, data, name)));
  return Ok();
}

Status Fsync(const FD& fd, std::string_view name) {
  if (::fsync(fd.Get()) != 0) return Error::FromErrno("sync", name, errno);
  return Ok();
}

Result<bool> TryLock(const FD& fd, std::string_view name) {
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return Error::FromErrno("lock", name, errno);
}

}  // namespace fenlo::sys
