#pragma once
// The system calls of this layer, each wrapped once: a descriptor comes back
// as an owned FD and a failure as an Error with errno's text and kind
// ("open /path: No such file or directory", ErrNotExist), so TRY works down
// here as everywhere else. `name` is the path or other name the error text
// should show; interrupted calls are retried.
#include <signal.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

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

}  // namespace fenlo::sys
