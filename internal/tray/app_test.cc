/*
 * Drives App against a recording tray service, a fake program runner and fake clocks, and checks
 * what it leaves behind: the service's journal, the started programs and the log lines. Most tests
 * share a fixture whose callbacks feed a settable report to the refresh and run background tasks
 * inline, so a handled click has already started its programs. Tests call start() to get the
 * workers, updateStatus() to refresh on their own thread, or Run() for a whole life up to quit.
 * The timing tests at the end build their own App with a clock that moves. App's workers run on
 * threads of their own, so shared state is locked, or read after a wait or a join.
 */
#include "internal/tray/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/tray/fakes_test.h"
#include "internal/tray/icon.h"
#include "tests/support/fakes.h"

namespace fenlo::tray {
namespace {

using status::StatusReport;

// Item ids in the menu: three status items, the separator, six actions.
enum : int { kNebula = 1, kCerts, kWazuh, kSeparator, kPanel, kSettings, kRotate, kGrafana, kLogs, kQuit };

// A default report equals the one App compares its first refresh with, so going from nothing to
// this state counts as no change.
StatusReport allDown() { return {}; }

// The default of 90 days lies well above the 7 at which the expiry warning starts, so a plain
// healthy() sends no notice.
StatusReport healthy(int64_t days = 90) {
  StatusReport r;
  r.Nebula = {true, "nebula0"};
  r.Certs.Client = {true, days, "", status::CertFile::kRead};
  r.Wazuh = {true, true};
  return r;
}

// Wires one App to fakes that the test can inspect. The callbacks capture the fixture, so the
// fields they use must outlive the App and its workers.
class TrayAppTest : public ::testing::Test {
 protected:
  // A test that calls start() never passes through FakeService::Run, which closes the click
  // streams at quit. They are closed here instead, before the fixture's fields are destroyed and
  // ~App joins the workers.
  void TearDown() override { tray.menu.CloseAll(); }

  // Called while app is being constructed, which works because app is declared after the fields
  // handed over here. A second App built from another call shares the same runner, report and log.
  AppDeps deps() {
    return AppDeps{
        .gather =
            [this](const sys::Context& ctx) {
              // Guards hangs and hanging, which the test thread sets and reads while the refresh
              // worker is in here.
              std::unique_lock<std::mutex> lock(gatherMu);
              if (hangs) {
                ++hanging;
                gatherCv.notify_all();
                // The test waits on gatherCv with this mutex. If it stayed locked during
                // ctx.Wait(), the test could not wake to ask for the quit that ends the context,
                // and both would hang.
                lock.unlock();
                ctx.Wait();
              }
              // Also returned after a cancelled wait, so it is up to App to discard the result of
              // a refresh that was cut short.
              return report;
            },
        .launcher = [this](const sys::Command& cmd) { return runner.Start(cmd); },
        // Inline, so a click's launches are done when the click is handled;
        // held back while a test keeps programs running.
        .background =
            [this](std::function<void()> task) {
              std::unique_lock<std::mutex> lock(taskMu);
              if (holdTasks) {
                held.push_back(std::move(task));
                return;
              }
              // The task runs unlocked, since one that schedules another task would come back here
              // and block on the same mutex.
              lock.unlock();
              task();
            },
        .clock = clock,
        .interrupt = interrupt,
        .log = [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(logMu);
          logged.emplace_back(line);
        },
        .icon = BuiltinIcon(),
    };
  }

  // The notify-send messages started so far, and forgets them.
  std::vector<std::string> takeNotices() {
    // Keeps the text after the 18 characters of "notify-send Fenlo ". Other programs are left out
    // of the result but cleared as well, so the next call sees only what started after this one.
    std::vector<std::string> out;
    for (const std::string& line : runner.started) {
      if (line.rfind("notify-send Fenlo ", 0) == 0) out.push_back(line.substr(18));
    }
    runner.started.clear();
    return out;
  }

  // Ends the programs held back so far, in order.
  void endHeldPrograms() {
    // The list is swapped out under the lock and run without it, because a task may call
    // background, which locks taskMu. Clear holdTasks first, or such a task would be queued again
    // instead of run.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(taskMu);
      tasks.swap(held);
    }
    for (const auto& task : tasks) task();
  }

  // With hangs set, a refresh blocks until its context ends, as with a
  // stuck probe; hanging counts the refreshes that got there.
  std::mutex gatherMu;
  std::condition_variable gatherCv;
  bool hangs = false;
  int hanging = 0;
  std::mutex taskMu;
  bool holdTasks = false;  // background tasks wait in held instead of running
  std::vector<std::function<void()>> held;
  FakeService tray;
  testing::FakeRunner runner;
  IdleClock clock;
  // App receives a copy, and cancelling this one has to reach it: the interrupt test relies on
  // copies sharing their end.
  const sys::Context interrupt = sys::Context::Background().WithCancel();
  // What gather returns. Set it before start(), because from then on the refresh worker reads it
  // on its own thread.
  StatusReport report;
  std::mutex logMu;
  std::vector<std::string> logged;
  App app{tray, deps()};  // last: goes first, joining its workers
};

TEST_F(TrayAppTest, StartBuildsTheMenuInOrderThenRefreshesOnce) {
  report = allDown();
  app.start();
  // The first refresh runs on a worker, so the journal is complete only once that worker has gone
  // to sleep; read earlier, the last four lines could be missing.
  clock.WaitUntilWaiting();
  EXPECT_EQ(tray.Journal(), (std::vector<std::string>{
                                "title Fenlo",
                                "tooltip Fenlo Fleet Agent",
                                "icon " + std::to_string(BuiltinIcon().size()) + " bytes",
                                "activation handler",
                                "item 1 Initializing... | Fleet status",
                                "item 2 Certs: ... | Certificate status",
                                "item 3 Wazuh: ... | Wazuh agent status",
                                "disable 1",
                                "disable 2",
                                "disable 3",
                                "separator 4",
                                "item 5 Open status panel | Open the fenlo status window",
                                "item 6 Settings\u2026 | Edit agent settings (telemetry level, update channel, \u2026)",
                                "item 7 Rotate certificates | Trigger certificate rotation now",
                                "item 8 Open Grafana | Open the fleet dashboard",
                                "item 9 View logs | Open fenlo-agent logs",
                                "item 10 Quit | Stop the Fenlo agent tray",
                                // The refresh worker's first refresh, with everything down.
                                "tooltip Fenlo | N:\u2717 C:0d W:\u2717",
                                "set 1 Nebula: down ()",
                                "set 2 Client cert: expired or missing",
                                "set 3 Wazuh: not installed",
                            }));
  EXPECT_TRUE(runner.started.empty()) << "no notification on the first refresh: the previous report starts all false";
  for (const Entry& e : tray.menu.Entries()) {
    SCOPED_TRACE(e.id);
    // Ids 1 to 3 are status lines and must be disabled, 5 to 10 are actions and must be enabled.
    // The separator has id 4, which is not above kSeparator, so its own flag makes it expected as
    // enabled.
    EXPECT_EQ(e.enabled, e.id > kSeparator || e.separator);
  }
}

TEST(TrayTextsTest, TooltipAndStatusTitles) {
  struct Case {
    const char* name;
    StatusReport report;
    std::string tooltip, nebula, certs, wazuh;
  };
  StatusReport inactive;
  inactive.Wazuh = {true, false};
  StatusReport expired = healthy();
  expired.Certs.Client = {false, -3, "", status::CertFile::kRead};  // written as it stands, also when not valid
  // Valid with 0 days left, while allDown() has 0 days and is not valid. The title must follow the
  // validity flag, giving "0 days remaining" here and "expired or missing" there.
  StatusReport lastDay = healthy(0);
  lastDay.Nebula = {true, "fenlo0"};
  const Case cases[] = {
      {"all down", allDown(), "Fenlo | N:\u2717 C:0d W:\u2717", "Nebula: down ()", "Client cert: expired or missing",
       "Wazuh: not installed"},
      {"healthy", healthy(42), "Fenlo | N:\u2713 C:42d W:\u2713", "Nebula: up (nebula0)",
       "Client cert: 42 days remaining", "Wazuh: connected"},
      {"wazuh installed, service inactive", inactive, "Fenlo | N:\u2717 C:0d W:disconnected", "Nebula: down ()",
       "Client cert: expired or missing", "Wazuh: disconnected"},
      {"expired certificate", expired, "Fenlo | N:\u2713 C:-3d W:\u2713", "Nebula: up (nebula0)",
       "Client cert: expired or missing", "Wazuh: connected"},
      {"last day", lastDay, "Fenlo | N:\u2713 C:0d W:\u2713", "Nebula: up (fenlo0)", "Client cert: 0 days remaining",
       "Wazuh: connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusTooltip(c.report), c.tooltip);
    EXPECT_EQ(nebulaTitle(c.report), c.nebula);
    EXPECT_EQ(certTitle(c.report), c.certs);
    EXPECT_EQ(wazuhTitle(c.report), c.wazuh);
  }
}

// Refreshes through a sequence of states; the notices each refresh sends.
TEST_F(TrayAppTest, NotificationsFollowTheChangesBetweenRefreshes) {
  StatusReport meshDown = healthy();
  meshDown.Nebula = {};
  StatusReport week = healthy(7);
  StatusReport lastDay = healthy(0);
  StatusReport expired = healthy();
  // This report and the next two are all invalid with 0 days, so the differing messages must come
  // from the remaining certificate fields.
  expired.Certs.Client = {false, 0, "2026-01-01T00:00:00Z", status::CertFile::kRead};
  StatusReport removed = healthy();
  removed.Certs.Client = {false, 0, "", status::CertFile::kMissing};
  StatusReport unreadable = healthy();
  unreadable.Certs.Client = {false, 0, "", status::CertFile::kUnreadable};
  StatusReport wazuhOff = healthy();
  wazuhOff.Wazuh.Connected = false;
  // The last case expects "cannot be read" for this untouched report, so the default certificate
  // file state must not be taken for a missing file.
  StatusReport everythingFails = allDown();
  const std::string kMesh = "Nebula mesh is down \u2014 check network connectivity";
  const std::string kExpired = "Client TLS certificate has expired";
  const std::string kWazuh = "Wazuh agent disconnected from manager";
  auto soon = [](int d) { return "Client TLS certificate expires in " + std::to_string(d) + " days \u2014 rotate soon"; };

  struct Step {
    StatusReport report;
    std::vector<std::string> notices;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first is the tray's first refresh
  };
  // The outage notices need a change from good to bad, so a state that is bad from the first
  // refresh stays silent. The expiry warning looks at the current days instead and repeats: 7 and
  // 1 warn, 8 and 0 do not.
  const Case cases[] = {
      {"mesh goes down once per change",
       {{healthy(), {}}, {meshDown, {kMesh}}, {meshDown, {}}, {meshDown, {}}, {healthy(), {}}, {meshDown, {kMesh}}}},
      {"mesh down from the start", {{meshDown, {}}, {meshDown, {}}}},
      {"a week left warns on every refresh", {{week, {soon(7)}}, {week, {soon(7)}}, {healthy(1), {soon(1)}}}},
      {"less than a day left, still valid: no warning", {{healthy(8), {}}, {lastDay, {}}, {lastDay, {}}}},
      {"expiry is told once", {{lastDay, {}}, {expired, {kExpired}}, {expired, {}}}},
      {"a removed certificate is missing, not expired",
       {{healthy(), {}}, {removed, {"Client TLS certificate is missing"}}, {removed, {}}}},
      {"an unreadable one says so", {{healthy(), {}}, {unreadable, {"Client TLS certificate cannot be read"}}}},
      {"wazuh disconnecting", {{healthy(), {}}, {wazuhOff, {kWazuh}}, {wazuhOff, {}}}},
      {"wazuh never connected", {{wazuhOff, {}}, {wazuhOff, {}}}},
      {"everything at once, in order",
       {{week, {soon(7)}}, {everythingFails, {kMesh, "Client TLS certificate cannot be read", kWazuh}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own App, since the previous report is kept inside it and would carry
    // over from the case before. The runner is shared, so its list is emptied too.
    FakeService fresh;
    runner.started.clear();
    App each(fresh, deps());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("refresh " + std::to_string(i + 1));
      report = c.steps[i].report;
      // Called without start(), so no worker refreshes in between. Background tasks run inline, so
      // the notices are recorded by the time it returns.
      each.updateStatus();
      EXPECT_EQ(takeNotices(), c.steps[i].notices);
    }
    // TearDown closes only the fixture's own tray, so this one is closed before the App that uses
    // it is destroyed.
    fresh.menu.CloseAll();
  }
}

TEST_F(TrayAppTest, EachActionStartsItsProgram) {
  const struct {
    int item;
    std::vector<std::string> started;
  } cases[] = {
      {kPanel, {"fenlo-panel"}},
      {kSettings, {"env FENLO_PANEL_SETTINGS=1 fenlo-panel"}},
      {kRotate, {"fenlo rotate", "notify-send Fenlo Certificate rotation triggered"}},
      {kGrafana, {"xdg-open https://dashboard.fenlo.dev"}},
      {kLogs, {"xdg-open /var/log/fenlo-agent/"}},
  };
  // This state sends no notice. The refresh worker starts programs through the same runner, and a
  // notice would mix with those of the clicked action.
  report = healthy();
  app.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    runner.started.clear();
    tray.Click(c.item);
    EXPECT_EQ(runner.started, c.started);
  }
  runner.started.clear();
  tray.Activate();
  EXPECT_EQ(runner.started, std::vector<std::string>{"fenlo-panel"}) << "a primary click on the icon opens the panel";
}

TEST_F(TrayAppTest, ClicksWhileAnActionRunsAreDropped) {
  report = healthy();
  app.start();
  {
    std::lock_guard<std::mutex> lock(taskMu);
    // Held tasks stand for programs still running: until a task is run, its action counts as busy
    // and further clicks on it are dropped.
    holdTasks = true;
  }
  // A burst such as one bus call with hundreds of click events.
  ClickStream& rotate = tray.menu.Clicks(Item{kRotate});
  for (int i = 0; i < 500; ++i) rotate.Push();
  // Waits for the whole burst before another item is clicked. Items have workers of their own, and
  // the order of the held tasks is compared below.
  rotate.WaitHandled();
  for (int i = 0; i < 3; ++i) tray.Click(kGrafana);
  tray.Click(kPanel);
  tray.Activate();  // the icon opens the same panel: dropped too
  {
    std::lock_guard<std::mutex> lock(taskMu);
    // 500 rotate clicks, 3 on the dashboard, one on the panel and one on the icon come to 505
    // events, which leave four tasks.
    ASSERT_EQ(held.size(), 4U) << "one rotation, its notice, one dashboard, one panel";
    holdTasks = false;
  }
  // The launcher is called from inside the tasks, so the programs appear in runner.started only
  // now. This also ends the runs, which lets the clicks below start them again.
  endHeldPrograms();
  EXPECT_EQ(runner.started, (std::vector<std::string>{"fenlo rotate", "notify-send Fenlo Certificate rotation triggered",
                                                      "xdg-open https://dashboard.fenlo.dev", "fenlo-panel"}));
  runner.started.clear();
  tray.Click(kRotate);
  tray.Activate();
  EXPECT_EQ(runner.started, (std::vector<std::string>{"fenlo rotate", "notify-send Fenlo Certificate rotation triggered",
                                                      "fenlo-panel"}))
      << "once a run has ended, the next click starts the action again";
}

TEST_F(TrayAppTest, RotateClickedAfterTheFirstRunEndedStartsTwoRotationsAndTwoNotices) {
  report = healthy();
  app.start();
  // Click returns after the handler, and the inline task has ended by then, so the second click
  // finds no run going on.
  tray.Click(kRotate);
  tray.Click(kRotate);
  EXPECT_EQ(runner.started, (std::vector<std::string>{"fenlo rotate", "notify-send Fenlo Certificate rotation triggered",
                                                      "fenlo rotate", "notify-send Fenlo Certificate rotation triggered"}));
}

TEST_F(TrayAppTest, ProgramsThatCannotStartShowNothing) {
  // Applies to the notice and the panel as well. The runner still records failed attempts, so the
  // expected three are the rotation, its notice and the panel.
  runner.fallback.status = sys::Error("exec: \"fenlo\": executable file not found in $PATH", sys::ErrNotExist);
  report = healthy();
  app.start();
  tray.Click(kRotate);
  tray.Click(kPanel);
  EXPECT_EQ(runner.started.size(), 3U) << "the notice is still sent after a rotation that could not start";
  EXPECT_TRUE(logged.empty());
}

// Run through the service's life: ready handler, a quit, the exit handler,
// with the first refresh hanging as with a stuck probe: quitting must not
// wait for it, and the refresh cut short shows nothing.
class TrayLifecycleTest : public TrayAppTest {
 protected:
  // Runs the tray on a second thread, lets the quitter act once the menu is complete and the first
  // refresh is stuck, then waits for Run to return. The menu check works because ids count up from
  // 1, so kQuit is also the number of entries.
  void runUntilQuit(const std::function<void()>& quitter) {
    {
      std::lock_guard<std::mutex> lock(gatherMu);
      hangs = true;
    }
    std::thread run([this] { app.Run(); });
    // The menu exists once the ready handler has built it.
    while (tray.menu.Entries().size() < kQuit) std::this_thread::yield();
    {
      std::unique_lock<std::mutex> lock(gatherMu);
      gatherCv.wait(lock, [this] { return hanging > 0; });
    }
    quitter();
    // Returning at all is part of the test: the stuck refresh ends only with its context, so a
    // quit that failed to end it would hang here.
    run.join();
    // A completed refresh writes "set " lines for the status items, so finding one would mean that
    // the cut-short refresh was shown.
    for (const std::string& line : tray.Journal()) EXPECT_NE(line.rfind("set ", 0), 0U) << line;
  }
};

TEST_F(TrayLifecycleTest, QuitItemEndsTheTrayWithOneExitLine) {
  runUntilQuit([this] {
    // Pushed directly, not through tray.Click, which waits until the click is handled; the second
    // one may never be.
    tray.menu.Clicks(Item{kQuit}).Push();
    tray.menu.Clicks(Item{kQuit}).Push();  // a second click finds nobody listening
  });
  EXPECT_EQ(logged, std::vector<std::string>{"fenlo-tray: stopped"});
  const std::vector<std::string> journal = tray.Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "quit"), 2)
      << "the ready handler asks again on its way out; only the first request counts";
  interrupt.Cancel();  // an interrupt after the end changes nothing
  EXPECT_EQ(logged, std::vector<std::string>{"fenlo-tray: stopped"});
}

TEST_F(TrayLifecycleTest, InterruptQuitsTheTray) {
  runUntilQuit([this] { interrupt.Cancel(); });
  EXPECT_EQ(logged, std::vector<std::string>{"fenlo-tray: stopped"});
  const std::vector<std::string> journal = tray.Journal();
  // One request here against two for the menu item: the interrupt ends the ready handler's wait,
  // and only that handler then asks to quit.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "quit"), 1);
}

// A tray whose only work is its refreshes, each one `gather`.
AppDeps refreshOnly(sys::Clock& clock, std::function<StatusReport(const sys::Context&)> gather) {
  // The interrupt context is never cancelled, so the refreshes stop through the clock or the end
  // of the App. The clock is held by reference and must outlive the App.
  return AppDeps{
      .gather = std::move(gather),
      .launcher = [](const sys::Command&) { return sys::Ok(); },
      .background = [](const std::function<void()>& task) { task(); },
      .clock = clock,
      .interrupt = sys::Context::Background(),
      .log = [](std::string_view) {},
      .icon = {},
  };
}

TEST(TrayRefreshTest, RefreshesOnEveryTickOfTheGrid) {
  FakeService tray;
  testing::FakeClock clock;
  const sys::TimePoint start = clock.now;
  clock.cancelAfter = 3;  // the fourth wait ends the worker, as the end of the tray would
  std::mutex mu;
  std::vector<sys::TimePoint> refreshes;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return refreshes.size();
  };
  {
    // The inner block makes ~App join the refresh worker before the expectation, which can then
    // read refreshes without the mutex.
    App app(tray, refreshOnly(clock, [&](const sys::Context&) {
              std::lock_guard<std::mutex> lock(mu);
              refreshes.push_back(clock.now);
              return StatusReport{};
            }));
    app.start();
    while (count() < 4) std::this_thread::yield();
    tray.menu.CloseAll();
  }  // ~App joins the workers
  EXPECT_EQ(refreshes, (std::vector<sys::TimePoint>{start, start + kRefreshPeriod, start + 2 * kRefreshPeriod,
                                                    start + 3 * kRefreshPeriod}))
      << "the first refresh at the start, then one per 30-second tick";
}

// A refresh that outlasts ticks: no second refresh starts beside it, and
// the ticks missed meanwhile are dropped, not made up for at its end.
TEST(TrayRefreshTest, TicksDuringARefreshAreDropped) {
  FakeService tray;
  testing::FakeClock clock;
  const sys::TimePoint start = clock.now;
  clock.cancelAfter = 2;  // the third wait ends the worker
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sys::TimePoint> refreshes;
  // Counts the refreshes inside gather at this moment, with the peak kept in most. A second
  // refresh started beside the blocked first one would raise the peak to 2.
  int running = 0;
  int most = 0;
  bool released = false;
  {
    App app(tray, refreshOnly(clock, [&](const sys::Context&) {
              std::unique_lock<std::mutex> lock(mu);
              refreshes.push_back(clock.now);
              most = std::max(most, ++running);
              cv.notify_all();
              // The first refresh lasts until the test has moved the time on.
              cv.wait(lock, [&] { return released; });
              --running;
              return StatusReport{};
            }));
    app.start();
    std::unique_lock<std::mutex> lock(mu);
    // The time may move only once the first refresh has noted its start and is blocked; moved
    // earlier, that refresh would record the later time.
    cv.wait(lock, [&] { return refreshes.size() == 1; });
    clock.now += 2 * kRefreshPeriod + std::chrono::seconds(15);  // two ticks and a half go by
    // Stays true, so the second and third refreshes pass straight through.
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return refreshes.size() == 3; });
    lock.unlock();
    tray.menu.CloseAll();
  }  // ~App joins the workers
  // The first refresh ends 75 seconds in, past the ticks at 30 and 60. The next one comes at 90,
  // on the original grid, not at once at 75 nor a full period later at 105; the third follows at
  // 120.
  EXPECT_EQ(refreshes, (std::vector<sys::TimePoint>{start, start + 3 * kRefreshPeriod, start + 4 * kRefreshPeriod}));
  EXPECT_EQ(most, 1) << "one refresh at a time";
}

}  // namespace
}  // namespace fenlo::tray
