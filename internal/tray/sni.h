#pragma once
// The tray Service over the user's session bus: a status-notifier item
// (org.kde.StatusNotifierItem at /StatusNotifierItem, bus name
// org.kde.StatusNotifierItem-<pid>-1) registered with the desktop's
// org.kde.StatusNotifierWatcher, and its menu exported as com.canonical.dbusmenu
// at /MenuBar.
//
// One thread (Run's) does all bus work: setters called from other threads
// record the change and wake it, and it emits the protocol's change signals.
// Without a session bus or a watcher it says so once on the log and keeps
// waiting: for the bus by trying again now and then, for a watcher by
// watching its name, so a panel that starts or restarts later finds the item.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/tray/service.h"

namespace fenlo::tray {

struct BusOptions {
  std::function<void(std::string_view)> log;  // one line per message
  std::chrono::milliseconds reconnectDelay{10000};  // between tries for a missing session bus
};

std::unique_ptr<Service> NewBusService(BusOptions options);

}  // namespace fenlo::tray
