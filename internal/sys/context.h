#pragma once
// Context: cancellation plus an optional deadline, passed to every call that
// may block (HTTP, child processes, the daemon's wait between cycles).
//
// A child context ends when its parent ends, when it is cancelled itself or
// when its deadline passes. Waiting is done on a condition variable, so an
// idle daemon sleeps without waking until its deadline or a cancel.
#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/sys/error.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// A point in time of day (a certificate's dates, a record's times, a grid
// of ticks); it may step when the clock is set.
using TimePoint = std::chrono::system_clock::time_point;
// A deadline, on the monotonic clock: a step of the time of day (NTP at
// boot, a resumed virtual machine) neither fires nor stalls it.
using Deadline = std::chrono::steady_clock::time_point;

class Context {
 public:
  // A context that never ends unless cancelled.
  static Context Background();

  [[nodiscard]] Context WithCancel() const;
  [[nodiscard]] Context WithTimeout(std::chrono::nanoseconds timeout) const;
  [[nodiscard]] Context WithDeadline(sys::Deadline deadline) const;
  // For a step that must run to its end once started (a package install, a
  // trust-store refresh): a context that the caller's cancel and deadline
  // do not reach. Called on the caller's context so the exception is
  // visible where it is made.
  [[nodiscard]] Context WithoutCancel() const;
  // Made by WithoutCancel (or derived from such a context): a command run
  // on it is a step that must finish, which the runner tells whoever
  // supervises this process, so that it is not killed meanwhile.
  [[nodiscard]] bool MustFinish() const;

  // Ends this context and every context derived from it. Safe from any thread.
  void Cancel() const;

  [[nodiscard]] bool Done() const;
  // Why the context ended (ErrCanceled or ErrDeadlineExceeded); call only when Done().
  [[nodiscard]] Error Err() const;
  [[nodiscard]] std::optional<sys::Deadline> Deadline() const;

  // Sleeps for `length` or until the context ends; true when the time came.
  bool SleepFor(std::chrono::nanoseconds length) const;
  // Blocks until the context ends.
  void Wait() const;
  // The time left before the deadline (never below zero), or nullopt when
  // there is none.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> TimeLeft() const;

  // A descriptor that turns readable once the context is cancelled (its own
  // Cancel or a parent's), for waits that poll other descriptors too. The
  // deadline does not mark it: a waiter bounds its poll by Deadline(). Made
  // on first use and closed with the last copy of this context.
  [[nodiscard]] Result<int> CancelFD() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels ctx when the process receives one of the signals (by default
// SIGINT or SIGTERM). Blocks them in the calling thread (call it before other
// threads start, so they inherit the mask) and waits for them on a
// background thread. Child processes start with the signals unblocked. A
// second signal ends the process with the signal's default action.
void CancelOnSignals(const Context& ctx, std::initializer_list<int> signals = {SIGINT, SIGTERM});

}  // namespace fenlo::sys
