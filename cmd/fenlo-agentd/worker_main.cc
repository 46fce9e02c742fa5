// fenlo-agentd-worker: one cycle of the agent daemon, started by
// fenlo-agentd for each cycle and not meant to be run by hand. Reads the
// cycle's request on standard input, writes the cycle's records to standard
// error and the result on standard output, and exits 0; any other end is a
// failed cycle for the supervisor to log. SIGINT or SIGTERM cancel the
// cycle's context, so the cycle ends quickly and still says what failed; a
// package install or trust-store refresh already running is let finish.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "internal/daemon/run_cycle.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/plainlog.h"
#include "internal/sys/syscalls.h"
#include "internal/sys/worker.h"

namespace {

// To its end or the first error: a request cut short fails to decode.
std::string readAll(const fenlo::sys::FD& fd) {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const fenlo::sys::Result<size_t> n = fenlo::sys::Read(fd, buf, "standard input");
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

int run() {
  using namespace fenlo;
  // The supervisor starts this program with the stop signals blocked, so one
  // that came early is still pending here for the signal thread.
  const sys::Context ctx = sys::Context::Background().WithCancel();
  sys::CancelOnSignals(ctx);
  // A supervisor that has gone makes a write fail, never end this process
  // between a package tool's steps.
  (void)sys::SetSignalDisposition(SIGPIPE, sys::Disposition::kIgnore);
  // Borrowed, not closed: standard input stays this process's.
  sys::FD in(STDIN_FILENO);
  const std::string request = readAll(in);
  (void)in.Release();
  sys::RealHost real;
  // Commands that must finish are announced to the supervisor, which then
  // holds back its kill until they have ended.
  sys::RealRunner runner(sys::MustFinishNoticeToSupervisor());
  sys::Host host{runner, real.files, real.clock, real.names, real.env};
  sys::Result<std::string> answer = daemon::RunCycleWorker(ctx, request, host);
  if (!answer) {
    sys::PlainLog(stderr, "daemon: " + answer.error().text());
    return 1;
  }
  return std::fwrite(answer->data(), 1, answer->size(), stdout) == answer->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main() {
  // Errors are values everywhere below; only the standard library's own
  // failures (out of memory) could arrive as exceptions, and they end here.
  try {
    return run();
  } catch (...) {
    std::fputs("fenlo-agentd-worker: unexpected failure\n", stderr);
    return 1;
  }
}
