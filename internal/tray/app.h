#pragma once
// The fenlo-tray program's logic: the menu it builds, the refresh of the
// fleet state every 30 seconds with its notifications, and the actions the
// menu starts. It talks to the desktop only through a tray Service and
// starts programs only through its launcher, so it runs against fakes.
#include <atomic>
#include <chrono>
#include <memory>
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

// Runs a program to its end; an error if it cannot be started or fails.
// The tray calls it on a background task and drops the result.
using Launcher = std::function<sys::Status(const sys::Command&)>;

inline constexpr std::chrono::seconds kRefreshPeriod{30};
inline constexpr const char* kLogDir = "/var/log/fenlo-agent/";

struct AppDeps {
  // One snapshot; it ends early when the context ends (the tray quitting).
  std::function<status::StatusReport(const sys::Context&)> gather;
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

// One action's run: at most one at a time. A click while the action's
// program still runs is dropped, so a burst of clicks (or a bus client
// sending hundreds in one call) starts one program, not hundreds.
class singleRun {
 public:
  // True when no run was going on; the caller then owns the run until End.
  bool TryBegin() { return !running_.exchange(true); }
  void End() { running_.store(false); }

 private:
  std::atomic<bool> running_{false};
};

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
  // onReady up to and including the start of the workers; the first
  // refresh is the refresh worker's.
  void start();
  // One refresh; one cut short by the end of the tray changes nothing.
  void updateStatus();

 private:
  void execBackground(sys::Command cmd);
  // Runs the program on a background task unless the action's last run is
  // still going; true when it started a run.
  bool runAction(const std::shared_ptr<singleRun>& run, sys::Command cmd);
  void notify(const std::string& message);
  void refreshLoop();
  void actionLoop(Item item, std::function<void()> action);

  Service& tray_;
  AppDeps deps_;
  // Ends on SIGINT or when the tray ends; stops the ready handler's wait,
  // the refresh worker and a refresh still running.
  sys::Context stop_;
  Item status_[3];
  status::StatusReport previous_;
  std::vector<std::thread> workers_;
  // Shared with the background tasks, which may outlive a click's handling.
  // The panel's run serves both the icon's primary click and its menu item:
  // one panel at a time.
  std::shared_ptr<singleRun> panelRun_ = std::make_shared<singleRun>();
  std::shared_ptr<singleRun> settingsRun_ = std::make_shared<singleRun>();
  std::shared_ptr<singleRun> rotateRun_ = std::make_shared<singleRun>();
  std::shared_ptr<singleRun> grafanaRun_ = std::make_shared<singleRun>();
  std::shared_ptr<singleRun> logsRun_ = std::make_shared<singleRun>();
};

}  // namespace fenlo::tray
