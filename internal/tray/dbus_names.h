#pragma once
// The session-bus names of the tray icon: the status-notifier item, its
// dbusmenu and the watcher it registers with. The tray serves them and the
// black-box tests' stand-in watcher (tests/support/sniwatch_main.cc) speaks
// to them, so both read them from here.

namespace fenlo::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
// Also the stem of the name an item owns: "<kItemIface>-<pid>-<n>".
inline constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuIface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";

}  // namespace fenlo::tray
