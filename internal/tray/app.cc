#include "internal/tray/app.h"

#include "internal/sys/ticker.h"
#include "internal/fleet/fleet.h"

namespace fenlo::tray {
namespace {

constexpr const char* kCheck = "\u2713";  // ✓
constexpr const char* kCross = "\u2717";  // ✗

}  // namespace

std::string statusTooltip(const status::StatusReport& r) {
  std::string wazuh = kCross;
  if (r.Wazuh.Connected) {
    wazuh = kCheck;
  } else if (r.Wazuh.Installed) {
    wazuh = "disconnected";
  }
  return std::string("Fenlo | N:") + (r.Nebula.Up ? kCheck : kCross) +
         " C:" + std::to_string(r.Certs.Client.DaysRemaining) + "d W:" + wazuh;
}

std::string nebulaTitle(const status::StatusReport& r) {
  return std::string("Nebula: ") + (r.Nebula.Up ? "up" : "down") + " (" + r.Nebula.Interface + ")";
}

std::string certTitle(const status::StatusReport& r) {
  if (!r.Certs.Client.Valid) return "Client cert: expired or missing";
  return "Client cert: " + std::to_string(r.Certs.Client.DaysRemaining) + " days remaining";
}

std::string wazuhTitle(const status::StatusReport& r) {
  if (r.Wazuh.Connected) return "Wazuh: connected";
  return r.Wazuh.Installed ? "Wazuh: disconnected" : "Wazuh: not installed";
}

// Why a certificate that was valid is no longer: only one whose end date
// was read has expired (a leave removes the files).
std::string goneInvalid(const status::CertInfo& c) {
  switch (c.File) {
    case status::CertFile::kRead: return "Client TLS certificate has expired";
    case status::CertFile::kMissing: return "Client TLS certificate is missing";
    case status::CertFile::kUnreadable: break;
  }
  return "Client TLS certificate cannot be read";
}

std::vector<std::string> notifications(const status::StatusReport& prev, const status::StatusReport& now) {
  std::vector<std::string> out;
  const status::CertInfo& client = now.Certs.Client;
  if (prev.Nebula.Up && !now.Nebula.Up) out.emplace_back("Nebula mesh is down \u2014 check network connectivity");
  if (prev.Certs.Client.Valid && !client.Valid) out.push_back(goneInvalid(client));
  // Unlike the others, this one is not a change: it repeats on every refresh
  // while the certificate is in its last week.
  if (client.Valid && client.DaysRemaining >= 1 && client.DaysRemaining <= 7) {
    out.push_back("Client TLS certificate expires in " + std::to_string(client.DaysRemaining) +
                  " days \u2014 rotate soon");
  }
  if (prev.Wazuh.Connected && !now.Wazuh.Connected) out.emplace_back("Wazuh agent disconnected from manager");
  return out;
}

App::App(Service& tray, AppDeps deps)
    : tray_(tray), deps_(std::move(deps)), stop_(deps_.interrupt.WithCancel()) {}

App::~App() {
  stop_.Cancel();
  for (std::thread& t : workers_) t.join();
}

void App::Run() {
  tray_.Run([this] { onReady(); }, [this] { onExit(); });
}

void App::onReady() {
  start();
  stop_.Wait();
  // After an interrupt this ends the tray; when the tray is already ending
  // the service ignores it.
  tray_.Quit();
}

void App::onExit() {
  deps_.log("fenlo-tray: stopped");
  stop_.Cancel();
}

void App::start() {
  tray_.SetTitle("Fenlo");
  tray_.SetTooltip("Fenlo Fleet Agent");
  if (!deps_.icon.empty()) {
    // The icon is built in and checked by the tests; a tray without it still works.
    static_cast<void>(tray_.SetIcon(deps_.icon));
  }
  tray_.SetActivationHandler([this] { runAction(panelRun_, {"fenlo-panel", {}}); });

  status_[0] = tray_.AddItem("Initializing...", "Fleet status");
  status_[1] = tray_.AddItem("Certs: ...", "Certificate status");
  status_[2] = tray_.AddItem("Wazuh: ...", "Wazuh agent status");
  for (Item item : status_) tray_.Disable(item);
  tray_.AddSeparator();
  const Item panel = tray_.AddItem("Open status panel", "Open the fenlo status window");
  const Item settings =
      tray_.AddItem("Settings\u2026", "Edit agent settings (telemetry level, update channel, \u2026)");
  const Item rotate = tray_.AddItem("Rotate certificates", "Trigger certificate rotation now");
  const Item grafana = tray_.AddItem("Open Grafana", "Open the fleet dashboard");
  const Item logs = tray_.AddItem("View logs", "Open fenlo-agent logs");
  const Item quit = tray_.AddItem("Quit", "Stop the Fenlo agent tray");

  // Even the first refresh is the worker's: a probe that hangs must not keep
  // the handlers below, Quit among them, from starting.
  workers_.emplace_back([this] { refreshLoop(); });
  actionLoop(panel, [this] { runAction(panelRun_, {"fenlo-panel", {}}); });
  actionLoop(settings, [this] { runAction(settingsRun_, {"env", {"FENLO_PANEL_SETTINGS=1", "fenlo-panel"}}); });
  actionLoop(rotate, [this] {
    // The notice does not wait for the rotation, nor depend on it starting;
    // a click dropped while a rotation runs sends none.
    if (runAction(rotateRun_, {"fenlo", {"rotate"}})) notify("Certificate rotation triggered");
  });
  actionLoop(grafana, [this] { runAction(grafanaRun_, {"xdg-open", {fleet::DashboardURL}}); });
  actionLoop(logs, [this] { runAction(logsRun_, {"xdg-open", {kLogDir}}); });
  workers_.emplace_back([this, quit] {
    if (tray_.Clicks(quit).Next()) tray_.Quit();
  });
}

void App::actionLoop(Item item, std::function<void()> action) {
  workers_.emplace_back([this, item, action = std::move(action)] {
    ClickStream& clicks = tray_.Clicks(item);
    while (clicks.Next()) action();
  });
}

// Only this worker refreshes, so previous_ is never touched by two threads
// at once and a refresh never starts while one runs. Ticks that pass during
// a long refresh are dropped, not made up for: the next tick's snapshot is
// as good.
void App::refreshLoop() {
  sys::Ticker ticker(kRefreshPeriod, deps_.clock, sys::Missed::kDropAll);
  updateStatus();
  while (ticker.Wait(stop_)) updateStatus();
}

void App::updateStatus() {
  const status::StatusReport now = deps_.gather(stop_);
  // The probes of a refresh stopped half way answer "no": shown, they would
  // announce a mesh down on every quit.
  if (stop_.Done()) return;
  tray_.SetTooltip(statusTooltip(now));
  tray_.SetItemTitle(status_[0], nebulaTitle(now));
  tray_.SetItemTitle(status_[1], certTitle(now));
  tray_.SetItemTitle(status_[2], wazuhTitle(now));
  for (const std::string& message : notifications(previous_, now)) notify(message);
  previous_ = now;
}

void App::execBackground(sys::Command cmd) {
  // A program that is missing or fails to start shows nothing.
  deps_.background([launcher = deps_.launcher, cmd = std::move(cmd)] { static_cast<void>(launcher(cmd)); });
}

bool App::runAction(const std::shared_ptr<singleRun>& run, sys::Command cmd) {
  if (!run->TryBegin()) return false;
  deps_.background([launcher = deps_.launcher, run, cmd = std::move(cmd)] {
    static_cast<void>(launcher(cmd));
    run->End();
  });
  return true;
}

void App::notify(const std::string& message) { execBackground({"notify-send", {"Fenlo", message}}); }


}  // namespace fenlo::tray
