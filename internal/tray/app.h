#pragma once
// The fenlo-tray program's logic: the menu it builds, the refresh of the
// fleet state every 30 seconds with its notifications, and the actions the
// menu starts. It talks to the desktop only through a tray Service and
// starts programs only through its launcher, so it runs against fakes.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/status/status.h"
#include "internal/sys/clock.h"
#include "internal/sys/context.h"
#include "internal/sys/runner.h"
#include "internal/tray/service.h"

namespace fenlo::tray {

// Starts a program and returns an error if it cannot be started; the child
// is reaped in the background and its exit status dropped.
using Launcher = std::function<sys::Status(const sys::Command&)>;

inline constexpr std::chrono::seconds kRefreshPeriod{30};
inline constexpr const char* kLogDir = "/var/log/fenlo-agent/";

struct AppDeps {
  std::function<status::StatusReport()> gather;
  Launcher launcher;
  // Runs a task on a thread of its own and does not wait for it.
  std::function<void(std::function<void()>)> background;
  sys::Clock& clock;  // the refresh ticker's
  sys::Context interrupt;  // ends on SIGINT
  std::function<void(std::string_view)> log;  // the plain log: standard error, date and time
  std::string_view icon;  // PNG bytes of the built-in icon
};

// The status texts of one report.
std::string statusTooltip(const status::StatusReport& r);
std::string nebulaTitle(const status::StatusReport& r);
std::string certTitle(const status::StatusReport& r);
std::string wazuhTitle(const status::StatusReport& r);
// The notifications due when the state moves from prev to now, in order.
std::vector<std::string> notifications(const status::StatusReport& prev, const status::StatusReport& now);

class App {
 public:
  App(Service& tray, AppDeps deps);
  // Ends the workers and waits for them.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the tray until quit; returns after the exit line is written.
  void Run();

  // The tray's handlers and the refresh; exposed for tests.
  void onReady();
  void onExit();
  // onReady up to and including the start of the workers.
  void start();
  void updateStatus();

 private:
  void execBackground(sys::Command cmd);
  void notify(const std::string& message);
  void openURL(const std::string& address);
  void refreshLoop();
  void actionLoop(Item item, std::function<void()> action);

  Service& tray_;
  AppDeps deps_;
  // Ends on SIGINT or when the tray ends; stops the ready handler's wait and
  // the refresh worker.
  sys::Context stop_;
  Item status_[3];
  status::StatusReport previous_;
  std::vector<std::thread> workers_;
};

}  // namespace fenlo::tray
