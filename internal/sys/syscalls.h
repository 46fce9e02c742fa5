#pragma once
// The system calls of this layer, each wrapped once: a descriptor comes back
// as an owned FD and a failure as an Error with errno's text and kind
// ("open /path: No such file or directory", ErrNotExist), so TRY works down
// here as everywhere else. `name` is the path or other name the error text
// should show; interrupted calls are retried.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/sys/context.h"
#include "internal/sys/fd.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

struct Pipe {
  FD read;
  FD write;
};

Result<FD> Open(const std::string& path, int flags, mode_t mode = 0);
// Both ends close-on-exec.
Result<Pipe> MakePipe();
Result<FD> Eventfd(unsigned initial, int flags);
Result<FD> Signalfd(const sigset_t& signals, int flags);
Result<FD> Socket(int domain, int type, int protocol);
// A descriptor that refers to the process pid itself, never to a later
// process that reuses the number.
Result<FD> PidfdOpen(pid_t pid);
Status PidfdSendSignal(const FD& pidfd, int sig);
// Later reads and writes return EAGAIN instead of blocking; this cannot
// fail on a valid descriptor.
void SetNonBlocking(const FD& fd);

// One read; 0 at the end of the file.
Result<size_t> Read(const FD& fd, std::span<char> buf, std::string_view name);
// One write; it may take less than all of data.
Result<size_t> Write(const FD& fd, std::string_view data, std::string_view name);
// Writes all of data, however many writes that takes.
Status WriteAll(const FD& fd, std::string_view data, std::string_view name);
// "sync NAME: ..." on failure.
Status Fsync(const FD& fd, std::string_view name);
// An exclusive flock without waiting: false while another holder has it.
Result<bool> TryLock(const FD& fd, std::string_view name);
// Not handed to programs this process starts; cannot fail on a valid descriptor.
void SetCloseOnExec(const FD& fd);
// One datagram to addr; "send to NAME: ..." on failure.
Result<size_t> SendTo(const FD& fd, std::string_view data, int flags, const sockaddr* addr, socklen_t len,
                      std::string_view name);

// An eventfd as a wake-up: Wake adds one to its counter, Drain takes the
// counter (nothing to take on a non-blocking one is no error). Neither can
// fail on an eventfd short of a counter near 2^64.
void EventfdWake(const FD& fd);
void EventfdDrain(const FD& fd);

// Waits until one of fds is ready or `until` has passed (none: no limit);
// the number ready, 0 when the time came. A signal does not end the wait
// early. The deadline is monotonic, so a step of the wall clock changes
// nothing.
Result<int> Poll(std::span<pollfd> fds, std::optional<Deadline> until);
// Sleeps for `length` on the monotonic clock, signals or not.
void Nanosleep(std::chrono::nanoseconds length);

// Files by path: "OP PATH: ..." on failure, with errno's kind.
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Fstat(const FD& fd, std::string_view name);
// Whether the caller may use the file as mode asks (X_OK, ...).
Status Access(const std::string& path, int mode);
Status Mkdir(const std::string& path, mode_t mode);
Status Rmdir(const std::string& path);
Status Unlink(const std::string& path);
// "rename FROM TO: ..." on failure.
Status Rename(const std::string& from, const std::string& to);
Status Chmod(const std::string& path, mode_t mode);
Status Fchmod(const FD& fd, mode_t mode, std::string_view name);
Status Chown(const std::string& path, uid_t uid, gid_t gid);
// The target of a symbolic link; EINVAL (errnum) when path is not one.
Result<std::string> Readlink(const std::string& path);
Status Symlink(const std::string& target, const std::string& path);

// Eight random bytes from the kernel.
Result<uint64_t> Getrandom();
Result<std::string> Gethostname();
pid_t Getpid();
uid_t Geteuid();
gid_t Getegid();

// Signals by process id (a negative one: the process group).
Status Kill(pid_t pid, int sig);
// Waits for the child pid to end and reaps it: its wait status.
Result<int> Waitpid(pid_t pid);
// Sends sig to the calling thread.
Status Raise(int sig);
// What a signal does on arrival, for signals this process never handles itself.
enum class Disposition {
  kDefault,  // the signal's default action
  kIgnore,   // dropped (a write to a closed pipe then fails with EPIPE)
};
Status SetSignalDisposition(int sig, Disposition disposition);

}  // namespace fenlo::sys
