// fenlo-tray: the desktop tray of the fleet agent. Takes no arguments; ends
// on "Quit" or SIGINT with status 0 after the line "fenlo-tray: stopped".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/status/status.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/plainlog.h"
#include "internal/tray/app.h"
#include "internal/tray/icon.h"
#include "internal/tray/sni.h"

int main() {
  using namespace fenlo;
  // SIGINT is blocked here, before any other thread exists, so only the
  // signal thread receives it; other signals keep their default effect.
  const sys::Context interrupt = sys::Context::Background().WithCancel();
  sys::CancelOnSignals(interrupt, {SIGINT});

  sys::RealHost real;
  auto log = [](std::string_view line) { sys::PlainLog(stderr, line); };
  std::unique_ptr<tray::Service> service = tray::NewBusService({.log = log});
  auto app = std::make_unique<tray::App>(
      *service, tray::AppDeps{
                    // On the tray's own context, which ends on SIGINT and on Quit.
                    .gather = [&real](const sys::Context& ctx) { return status::Gather(ctx, real.host); },
                    // Run to the end, so the action stays busy while its
                    // program runs; a stop of the tray does not end them.
                    .launcher =
                        [&real](const sys::Command& cmd) {
                          return real.runner.Run(sys::Context::Background(), cmd, sys::Capture::kNone).status;
                        },
                    .background = [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
                    .clock = real.clock,
                    .interrupt = interrupt,
                    .log = log,
                    .icon = tray::BuiltinIcon(),
                });
  app->Run();
  // A refresh still running and the workers are not waited for, and nothing
  // is torn down under them: the process simply ends. Started programs are
  // separate processes and keep running.
  std::fflush(stderr);
  std::quick_exit(0);
}
