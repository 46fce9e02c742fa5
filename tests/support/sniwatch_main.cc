// sniwatch: a stand-in status-notifier watcher and a small client of a tray
// item, for black-box tests on a private session bus.
//
//   sniwatch watcher         own org.kde.StatusNotifierWatcher; print "ready",
//                            then "registered NAME" for every item
//   sniwatch props NAME      the item's properties, one "Key=value" a line
//   sniwatch layout NAME     the menu: "id type enabled label" a line
//   sniwatch click NAME ID   a dbusmenu "clicked" event on item ID
//   sniwatch activate NAME   a primary click on the icon
#include <cstdio>
#include <map>
#include <stdexcept>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "internal/tray/dbus_names.h"

namespace {

using fenlo::tray::kItemIface;
using fenlo::tray::kItemPath;
using fenlo::tray::kMenuIface;
using fenlo::tray::kMenuPath;
using fenlo::tray::kWatcherIface;
using fenlo::tray::kWatcherName;
using fenlo::tray::kWatcherPath;

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

// Flushed on every line because stdout to a pipe is block-buffered, and a test waiting for "ready"
// or "registered NAME" would otherwise see nothing while the process lives.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The handlers capture obj and items by reference. That holds because both are locals of this
// function, which stays inside enterEventLoop while calls are served; the loop runs on this
// thread, so items needs no lock.
int watcher() {
  auto conn = sdbus::createSessionBusConnection();
  auto obj = sdbus::createObject(*conn, kWatcherPath);
  std::vector<std::string> items;
  obj->registerMethod("RegisterStatusNotifierItem")
      .onInterface(kWatcherIface)
      .withInputParamNames("service")
      .implementedAs([&](const std::string& service) {
        // An item may give its object path instead of a bus name.
        const std::string name =
            service.front() == '/' ? obj->getCurrentlyProcessedMessage()->getSender() + service : service;
        // A bare path is prefixed with the caller's unique name: "/Foo" sent by ":1.42" is kept as
        // ":1.42/Foo", while "org.example.Item" is kept unchanged. An item that registers twice is
        // listed, printed and signalled twice.
        items.push_back(name);
        say("registered " + name);
        obj->emitSignal("StatusNotifierItemRegistered").onInterface(kWatcherIface).withArguments(name);
      });
  obj->registerMethod("RegisterStatusNotifierHost")
      .onInterface(kWatcherIface)
      .withInputParamNames("service")
      .implementedAs([](const std::string&) {});
  obj->registerProperty("RegisteredStatusNotifierItems").onInterface(kWatcherIface).withGetter([&] { return items; });
  // Constantly true, since an item may hold back its icon while no host is registered.
  obj->registerProperty("IsStatusNotifierHostRegistered").onInterface(kWatcherIface).withGetter([] { return true; });
  obj->registerProperty("ProtocolVersion").onInterface(kWatcherIface).withGetter([] { return int32_t{0}; });
  obj->registerSignal("StatusNotifierItemRegistered").onInterface(kWatcherIface).withParameters<std::string>();
  obj->registerSignal("StatusNotifierItemUnregistered").onInterface(kWatcherIface).withParameters<std::string>();
  obj->registerSignal("StatusNotifierHostRegistered").onInterface(kWatcherIface);
  // The object is complete before the name is requested, so a client that sees the name appear
  // finds every method and property in place. "ready" follows only once the name is owned; a
  // refused name throws and main reports it.
  obj->finishRegistration();
  conn->requestName(kWatcherName);
  say("ready");
  conn->enterEventLoop();
  return 0;
}

// Each property is fetched by its own call. A missing one throws sdbus::Error, which main turns
// into status 1, with the lines before it already printed.
int props(sdbus::IConnection& conn, const std::string& name) {
  auto item = sdbus::createProxy(conn, name, kItemPath);
  auto get = [&](const char* key) -> sdbus::Variant { return item->getProperty(key).onInterface(kItemIface); };
  for (const char* key : {"Category", "Id", "Title", "Status"}) say(std::string(key) + "=" + get(key).get<std::string>());
  // Index 2 is the third field of the tooltip structure, its title; the icon name, pixmaps and
  // body text are not printed.
  say("ToolTip=" + get("ToolTip").get<ToolTip>().get<2>());
  for (const Pixmap& p : get("IconPixmap").get<std::vector<Pixmap>>()) {
    // Pixels are ARGB32, four bytes each, so a complete 22x22 icon prints "IconPixmap=22x22 1936
    // bytes".
    say("IconPixmap=" + std::to_string(p.get<0>()) + "x" + std::to_string(p.get<1>()) + " " +
        std::to_string(p.get<2>().size()) + " bytes");
  }
  say("Menu=" + std::string(get("Menu").get<sdbus::ObjectPath>()));
  say(std::string("ItemIsMenu=") + (get("ItemIsMenu").get<bool>() ? "true" : "false"));
  return 0;
}

int layout(sdbus::IConnection& conn, const std::string& name) {
  auto menu = sdbus::createProxy(conn, name, kMenuPath);
  uint32_t revision = 0;
  Layout root;
  // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for all
  // properties.
  menu->callMethod("GetLayout")
      .onInterface(kMenuIface)
      .withArguments(int32_t{0}, int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  // Only the root's direct children are printed, though deeper levels arrive too. Each child is a
  // variant wrapping the same structure as the root.
  for (const sdbus::Variant& child : root.get<2>()) {
    const Layout item = child.get<Layout>();
    const Props& p = item.get<1>();
    // dbusmenu leaves out properties that have their default value, so an absent key means the
    // default. Item 3 with nothing but the label "Quit" prints "3 standard enabled Quit".
    auto text = [&](const char* key, const char* fallback) {
      auto it = p.find(key);
      return it == p.end() ? std::string(fallback) : it->second.get<std::string>();
    };
    auto enabled = p.find("enabled");
    say(std::to_string(item.get<0>()) + " " + text("type", "standard") + " " +
        (enabled == p.end() || enabled->second.get<bool>() ? "enabled" : "disabled") + " " + text("label", ""));
  }
  return 0;
}

}  // namespace

// Status 0 is success, 1 a D-Bus error or rejected ids, 2 bad usage.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "watcher") return watcher();
    if (args.size() < 2) throw std::invalid_argument("usage");
    auto conn = sdbus::createSessionBusConnection();
    if (args[0] == "props") return props(*conn, args[1]);
    if (args[0] == "layout") return layout(*conn, args[1]);
    if (args[0] == "activate") {
      // No result is stored, so the call goes out as the statement ends; an error reply still
      // reaches the catch below.
      sdbus::createProxy(*conn, args[1], kItemPath)
          ->callMethod("Activate")
          .onInterface(kItemIface)
          .withArguments(int32_t{0}, int32_t{0});
      return 0;
    }
    if (args[0] == "click" && args.size() == 3) {
      sdbus::createProxy(*conn, args[1], kMenuPath)
          ->callMethod("Event")
          .onInterface(kMenuIface)
          .withArguments(int32_t{std::stoi(args[2])}, std::string("clicked"), sdbus::Variant(int32_t{0}), uint32_t{0});
      return 0;
    }
    if (args[0] == "clicks" && args.size() == 4) {
      // COUNT clicks on one item in a single EventGroup call, as a client
      // may batch them.
      using Event = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;
      // Repeats one event COUNT times: "clicks NAME 5 3" sends three clicks, all on id 5.
      const std::vector<Event> events(std::stoul(args[3]), Event(int32_t{std::stoi(args[2])}, std::string("clicked"),
                                                                  sdbus::Variant(int32_t{0}), uint32_t{0}));
      std::vector<int32_t> idErrors;
      sdbus::createProxy(*conn, args[1], kMenuPath)
          ->callMethod("EventGroup")
          .onInterface(kMenuIface)
          .withArguments(events)
          .storeResultsTo(idErrors);
      // The reply lists the ids the menu did not find; one or more gives status 1 without a
      // message.
      return idErrors.empty() ? 0 : 1;
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "sniwatch: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  } catch (const std::exception&) {
  }
  // Also reached when an ID or COUNT is not a number or is out of range, as std::stoi and
  // std::stoul throw standard exceptions.
  std::fprintf(stderr, "usage: sniwatch watcher | props NAME | layout NAME | click NAME ID | clicks NAME ID COUNT | activate NAME\n");
  return 2;
}
