// fenlo-agentd: the agent daemon's supervisor. Takes no arguments; stops on
// SIGINT or SIGTERM with status 0, and exits 1 when start-up fails. Each
// cycle runs in fenlo-agentd-worker, installed beside this program.
//
// The cycle period is the configuration's daemon.period (six hours unless
// set), and how long one cycle may run its daemon.cycle_limit (one hour);
// the first worker reads both.
#include <signal.h>

#include <cstdio>

#include "internal/config/config.h"
#include "internal/daemon/run.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/plainlog.h"
#include "internal/sys/signals.h"
#include "internal/sys/syscalls.h"
#include "internal/sys/worker.h"

namespace {

int fatal(const std::string& line) {
  fenlo::sys::PlainLog(stderr, line);
  return 1;
}

int run() {
  using namespace fenlo;
  // A worker that dies before taking its whole request must not take the
  // supervisor with it; the write fails instead.
  (void)sys::SetSignalDisposition(SIGPIPE, sys::Disposition::kIgnore);
  sys::RealHost real;
  // The bytes read here are what every worker gets, so the file is read
  // once; the first worker checks them.
  sys::Result<std::string> bytes = config::ReadText(real.files, config::DefaultPath);
  if (!bytes) return fatal("load config: " + bytes.error().text());
  const sys::Context ctx = sys::Context::Background().WithCancel();
  // Blocked here, before anything else: this process never starts a thread,
  // and its waits read the stop signals from a descriptor.
  sys::Result<sys::StopSignals> stops = sys::StopSignals::Block(ctx);
  if (!stops) return fatal("daemon: " + stops.error().text());
  sys::Result<std::string> worker = sys::SiblingProgram("fenlo-agentd-worker");
  if (!worker) return fatal("daemon: " + worker.error().text());
  sys::SignalClock clock(*stops);
  sys::Host host{real.runner, real.files, clock, real.names, real.env};
  daemon::Supervision supervision{*bytes, *worker, {}};
  supervision.worker.stops = &*stops;
  sys::Status st = daemon::Run(ctx, host, supervision);
  if (!st && st.error().Is(daemon::ErrConfig)) return fatal("load config: " + st.error().text());
  // Only the stop itself is a clean end; any other error, even one that
  // wraps a cancellation, is a failure.
  if (!st && st.error().kind() != &sys::ErrCanceled) return fatal("daemon: " + st.error().text());
  return 0;
}

}  // namespace

int main() {
  // Errors are values everywhere below; only the standard library's own
  // failures (out of memory) could arrive as exceptions, and they end here.
  try {
    return run();
  } catch (...) {
    std::fputs("fenlo-agentd: unexpected failure\n", stderr);
    return 1;
  }
}
