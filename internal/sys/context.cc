/*
 * Keeps cancellation and deadlines in a State that copies of a Context share. WithCancel copies
 * the parent's deadline and registers the child with the parent, so a cancel travels down to it,
 * while a deadline is pushed nowhere and is compared with the monotonic clock when asked. Once a
 * state is shared, its mutex guards the flag, deadline, children and descriptor; no two of these
 * mutexes are held at once.
 */
#include "internal/sys/context.h"

#include <algorithm>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <thread>

#include "internal/sys/syscalls.h"

namespace fenlo::sys {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<sys::Deadline> deadline;
  bool mustFinish = false;  // fixed when made
  // Weak, so a parent does not keep alive a child that its holders have dropped.
  std::vector<std::weak_ptr<State>> children;
  FD cancelFD;  // eventfd, made by CancelFD

  // The children are moved out under the lock and cancelled after its release, so each state is
  // locked on its own. A repeated cancel returns at the flag.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      signalFD();
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }

  // Called with mu held.
  void signalFD() const {
    if (cancelFD.Valid()) EventfdWake(cancelFD);
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithoutCancel() const {
  auto state = std::make_shared<State>();
  state->mustFinish = true;
  return Context(state);
}

bool Context::MustFinish() const { return state_->mustFinish; }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    // Check and registration share one lock, so a concurrent cancel either finds the child in the
    // list or is seen here, and the child then starts out cancelled.
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    child->mustFinish = state_->mustFinish;
    if (!state_->cancelled) {
      state_->children.push_back(child);
      return Context(child);
    }
  }
  child->cancelled = true;
  return Context(child);
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<sys::Deadline::duration>(timeout));
}

Context Context::WithDeadline(sys::Deadline deadline) const {
  Context child = WithCancel();
  std::lock_guard lock(child.state_->mu);
  // The inherited deadline can only be tightened: one hour asked under a parent with 20 ms left
  // keeps the 20 ms.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::Cancel() const { state_->cancel(); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return Error("context canceled", ErrCanceled);
  return Error("context deadline exceeded", ErrDeadlineExceeded);
}

std::optional<sys::Deadline> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Result<int> Context::CancelFD() const {
  std::lock_guard lock(state_->mu);
  if (!state_->cancelFD.Valid()) {
    state_->cancelFD = TRY(Eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A cancel that came before the descriptor existed had nothing to wake, so it is marked now.
    if (state_->cancelled) state_->signalFD();
  }
  return state_->cancelFD.Get();
}

bool Context::SleepFor(std::chrono::nanoseconds length) const {
  const sys::Deadline until = std::chrono::steady_clock::now() + std::chrono::duration_cast<sys::Deadline::duration>(length);
  std::unique_lock lock(state_->mu);
  sys::Deadline end = until;
  // With a length of one hour and 10 ms to the deadline, the wait ends after 10 ms, still before
  // until, and the result is false.
  if (state_->deadline && *state_->deadline < end) end = *state_->deadline;
  state_->cv.wait_until(lock, end, [&] { return state_->cancelled; });
  if (state_->cancelled) return false;
  if (std::chrono::steady_clock::now() < until) return false;  // the deadline came first
  return true;
}

void Context::Wait() const {
  while (!Done()) SleepFor(std::chrono::hours(24));
}

std::optional<std::chrono::nanoseconds> Context::TimeLeft() const {
  const std::optional<sys::Deadline> deadline = Deadline();
  if (!deadline) return std::nullopt;
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(*deadline - std::chrono::steady_clock::now()));
}

void CancelOnSignals(const Context& ctx, std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ctx, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
    // A second signal ends the process the default way, for a program
    // stuck where no context reaches (a read of a terminal or a pipe).
    sigwait(&set, &sig);
    (void)SetSignalDisposition(sig, Disposition::kDefault);
    // The signal is still blocked in this thread, where raising it would only leave it pending.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)Raise(sig);
  }).detach();
}

}  // namespace fenlo::sys
