// fenlo-agentd: the agent daemon. Takes no arguments; stops on SIGINT or
// SIGTERM with status 0, and exits 1 when start-up fails.
#include <cstdio>

#include "internal/config/config.h"
#include "internal/daemon/run.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/plainlog.h"

int main() {
  using namespace fenlo;
  sys::RealHost real;
  sys::Result<std::unique_ptr<config::Config>> cfg = config::Load(real.files, config::DefaultPath);
  if (!cfg) {
    sys::PlainLog(stderr, "load config: " + cfg.error().text());
    return 1;
  }
  // Signals are blocked here, before any other thread exists, so only the
  // signal thread ever receives them.
  const sys::Context ctx = sys::Context::Background().WithCancel();
  sys::CancelOnSignals(ctx);
  sys::Status st = daemon::Run(ctx, **cfg, std::chrono::nanoseconds(0), real.host);
  // Only the stop itself is a clean end; any other error, even one that
  // wraps a cancellation, is a failure.
  if (!st && st.error().kind() != &sys::ErrCanceled) {
    sys::PlainLog(stderr, "daemon: " + st.error().text());
    return 1;
  }
  return 0;
}
