// fenlo-agentd: the agent daemon's supervisor. Takes no arguments; stops on
// SIGINT or SIGTERM with status 0, and exits 1 when start-up fails. Each
// cycle runs in fenlo-agentd-worker, installed beside this program.
//
// The cycle period is the configuration's daemon.period (six hours unless
// set). One environment variable:
//   FENLO_DAEMON_CYCLE_LIMIT  how long a cycle may run (default 1h), e.g. 90s
#include <link.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/config/config.h"
#include "internal/daemon/duration.h"
#include "internal/daemon/run.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/plainlog.h"
#include "internal/sys/signals.h"
#include "internal/sys/syscalls.h"
#include "internal/sys/worker.h"

namespace {

// A positive duration from the environment; anything else is the fallback.
std::chrono::nanoseconds durationFromEnv(const fenlo::sys::Environment& env, const char* name,
                                         std::chrono::nanoseconds fallback) {
  const std::optional<std::string> text = env.Get(name);
  if (!text) return fallback;
  const auto d = fenlo::daemon::ParseDuration(*text);
  return d && d->count() > 0 ? *d : fallback;
}

// The YAML parser's code is needed once, to read the configuration at start;
// its pages would otherwise stay mapped for the daemon's whole life. Only
// executable segments are dropped: their pages are never written, so a
// later use (none is expected) simply reads them back in. The loader's own
// list of objects says where they are.
void releaseStartupCode(std::string_view library) {
  const auto release = [](dl_phdr_info* info, size_t, void* data) {
    const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.find(*static_cast<std::string_view*>(data)) == std::string_view::npos) return 0;
    const uintptr_t page = fenlo::sys::PageSize();
    for (const ElfW(Phdr)& segment : std::span(info->dlpi_phdr, info->dlpi_phnum)) {
      if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 || (segment.p_flags & PF_W) != 0) continue;
      // The mapping the loader made: the segment widened to whole pages.
      const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
      const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
      // An address from the loader, so the cast is the point.
      (void)fenlo::sys::Madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);  // NOLINT(performance-no-int-to-ptr)
    }
    return 0;
  };
  ::dl_iterate_phdr(release, &library);
}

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
  // The bytes read here are what every worker gets, so the file is read once.
  sys::Result<std::string> bytes = config::ReadText(real.files, config::DefaultPath);
  sys::Result<std::unique_ptr<config::Config>> cfg =
      bytes ? config::Parse(*bytes, real.env) : sys::Result<std::unique_ptr<config::Config>>(bytes.error());
  if (!cfg) return fatal("load config: " + cfg.error().text());
  releaseStartupCode("libfyaml");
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
  supervision.worker.limit = durationFromEnv(real.env, "FENLO_DAEMON_CYCLE_LIMIT", daemon::DefaultCycleLimit);
  supervision.worker.stops = &*stops;
  // The cycle period: six hours unless daemon.period says otherwise.
  const sys::Result<std::chrono::nanoseconds> period = daemon::CyclePeriod(**cfg);
  if (!period) return fatal("load config: " + period.error().text());
  sys::Status st = daemon::Run(ctx, **cfg, *period, host, supervision);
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
