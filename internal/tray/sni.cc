/*
 * Serves a tray icon and its menu as D-Bus objects, from one loop in Run that connects, serves and
 * reconnects. Setters store the new value, mark the kind of change in pending_ and wake the loop
 * through an eventfd; the loop turns the marks into signals, and hosts call back to read the
 * values. Clicks travel the other way: a host's Event call ends in the item's ClickStream, and a
 * click on the icon runs the activation handler. What setters and the loop share is guarded by
 * mu_, except the menu, which brings its own lock.
 */
#include "internal/tray/sni.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/sys/syscalls.h"
#include "internal/tray/dbus_names.h"
#include "internal/tray/icon.h"
#include "internal/tray/menu.h"

namespace fenlo::tray {
namespace {

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using PixmapWire = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTipWire = sdbus::Struct<std::string, std::vector<PixmapWire>, std::string, std::string>;
using EventWire = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;  // id, kind, data, timestamp

// dbusmenu labels treat "_" as the mnemonic mark; a literal one is doubled.
std::string menuLabel(const std::string& title) {
  // The result can be longer than the title: "save_as" becomes "save__as", seven characters to
  // eight.
  std::string out;
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// An empty list of names is the protocol's way of asking for all properties, so it matches
// everything.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

Props entryProps(const Entry& e, const std::vector<std::string>& names = {}) {
  Props p;
  // A separator answers with its type alone, so a request for just "label" yields an empty map.
  // Ordinary items leave "type" out, which hosts read as a standard entry.
  if (e.separator) {
    if (wanted(names, "type")) p["type"] = sdbus::Variant(std::string("separator"));
    return p;
  }
  if (wanted(names, "label")) p["label"] = sdbus::Variant(menuLabel(e.title));
  if (wanted(names, "enabled")) p["enabled"] = sdbus::Variant(e.enabled);
  return p;
}

// The wake-up of the bus thread; without one (out of descriptors) the
// thread still serves the bus, and changes wait for its next traffic.
sys::FD newWakeFD() {
  // Non-blocking, so that reading a counter already at zero fails at once instead of stalling the
  // bus thread.
  sys::Result<sys::FD> fd = sys::Eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd ? std::move(*fd) : sys::FD();
}

// What changed since the bus last heard of it.
struct Pending {
  // Marks only, no values: three title changes between two flushes leave one mark and cause one
  // signal, and the host then reads the newest title.
  bool title = false;
  bool tooltip = false;
  bool icon = false;
  bool layout = false;
  std::set<int> items;  // ids whose properties changed
};

class BusService final : public Service {
 public:
  explicit BusService(BusOptions options)
      : options_(std::move(options)),
        busName_(std::string(kItemIface) + "-" + std::to_string(sys::Getpid()) + "-1"),
        wake_(newWakeFD()) {}

  ~BusService() override { dropBus(); }

  void Run(Handler onReady, Handler onExit) override {
    // Started before the first connection attempt, so the ready handler runs even when there is no
    // bus. Setters it calls only record changes and need no connection.
    std::thread ready(std::move(onReady));
    while (!quit_) {
      // conn_ is null at the start and again after a loss, so this one test covers both connecting
      // and reconnecting.
      if (!conn_ && !connect()) {
        waitForWake(options_.reconnectDelay);
        continue;
      }
      serveOnce();
    }
    // The order matters: the streams end first, then onExit runs, and only then is the ready
    // thread joined. A ready handler blocked on a click stream, or waiting for onExit to release
    // it, would otherwise keep join from returning.
    menu_.CloseAll();
    onExit();
    ready.join();
    dropBus();
  }

  void SetTitle(const std::string& title) override {
    change([&](Pending& p) {
      title_ = title;
      p.title = true;
    });
  }

  void SetTooltip(const std::string& tooltip) override {
    change([&](Pending& p) {
      tooltip_ = tooltip;
      p.tooltip = true;
    });
  }

  sys::Status SetIcon(std::string_view png) override {
    // Decoding happens before mu_ is taken, so a large image does not hold up the property
    // getters. A failed decode returns here and leaves the previous icon and the marks untouched.
    sys::Result<Pixmap> decoded = DecodePNG(png);
    if (!decoded) return std::move(decoded).error();
    change([&](Pending& p) {
      icon_ = std::move(*decoded);
      p.icon = true;
    });
    return sys::Ok();
  }

  void SetActivationHandler(Handler onActivate) override {
    std::lock_guard<std::mutex> lock(mu_);
    onActivate_ = std::move(onActivate);
  }

  Item AddItem(const std::string& title, const std::string& tooltip) override {
    // The entry is in the menu before its mark is set. The other way round, a flush in between
    // could announce a layout that does not hold the entry yet.
    const Item item = menu_.Add(title, tooltip);
    change([](Pending& p) { p.layout = true; });
    return item;
  }

  void AddSeparator() override {
    menu_.AddSeparator();
    change([](Pending& p) { p.layout = true; });
  }

  void Disable(Item item) override {
    // The menu refuses unknown ids and separators, and then nothing is marked and no signal goes
    // out.
    if (menu_.Disable(item)) change([&](Pending& p) { p.items.insert(item.id); });
  }

  void SetItemTitle(Item item, const std::string& title) override {
    if (menu_.SetTitle(item, title)) change([&](Pending& p) { p.items.insert(item.id); });
  }

  ClickStream& Clicks(Item item) override { return menu_.Clicks(item); }

  void Quit() override {
    // The flag is set before the wake-up, so the loop finds it when it wakes. The exchange lets
    // just the first caller through.
    if (quit_.exchange(true)) return;
    wake();
  }

 private:
  template <typename F>
  void change(F&& f) {
    {
      // Value and mark change under one lock, so flush cannot take the mark while the value is
      // still the old one.
      std::lock_guard<std::mutex> lock(mu_);
      f(pending_);
    }
    // Done after the lock is released, so the thread it wakes does not run straight into a held
    // mutex.
    wake();
  }

  void wake() { sys::EventfdWake(wake_); }

  void drainWake() { sys::EventfdDrain(wake_); }

  void waitForWake(std::chrono::milliseconds timeout) {
    pollfd p{wake_.Get(), POLLIN, 0};
    // A wake-up ends the wait early, whatever caused it: Quit is noticed without sitting out the
    // delay, and a setter call leads to an immediate new connection attempt.
    const sys::Result<int> ready = sys::Poll(std::span(&p, 1), std::chrono::steady_clock::now() + timeout);
    if (ready && *ready > 0) drainWake();
  }

  void say(bool& said, const std::string& message) {
    // The flag belongs to the caller and silences repeats until the code that sees the condition
    // end clears it, so a later outage is logged again.
    if (said) return;
    said = true;
    options_.log(message);
  }

  bool connect() {
    try {
      conn_ = sdbus::createSessionBusConnection();
      // Both objects are exported before the bus name is requested, so a host that reacts to the
      // name finds them in place.
      exportItem();
      exportMenu();
      conn_->requestName(busName_);
      watcher_ = sdbus::createProxy(*conn_, kWatcherName, kWatcherPath);
      // Watching the watcher's name before registering leaves no gap in
      // which a panel could start unseen.
      watcherSlot_ = conn_->addMatch(
          std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                      "member='NameOwnerChanged',arg0='") +
              kWatcherName + "'",
          [this](sdbus::Message& m) {
            // An empty new owner means the watcher has left the bus, and there is nobody to
            // register with. A non-empty one is a watcher that has just started and does not know
            // this item, so it is told again.
            std::string name, oldOwner, newOwner;
            m >> name >> oldOwner >> newOwner;
            if (!newOwner.empty()) registerWithWatcher();
          });
      registerWithWatcher();
    } catch (const sdbus::Error& e) {
      // conn_ may already be set when a later step throws. Left in place, it would make Run serve
      // a connection with only part of the item exported.
      dropBus();
      say(saidNoBus_, "fenlo-tray: no session bus (" + e.getMessage() + "); waiting for one");
      return false;
    }
    saidNoBus_ = false;
    saidLostBus_ = false;
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = {};  // a new connection is read afresh by every host
    return true;
  }

  void dropBus() {
    // What was built on the connection goes before the connection itself. Members that are still
    // empty are simply reset again, so this also works after a connect that stopped halfway.
    watcherSlot_.reset();
    watcherCall_ = {};
    watcher_.reset();
    menuObject_.reset();
    item_.reset();
    conn_.reset();
  }

  void registerWithWatcher() {
    // Asynchronous, so a slow or absent watcher does not stall the loop. The reply arrives through
    // processPendingRequest on the same thread, which is why the handler touches the flags without
    // a lock.
    watcherCall_ = watcher_->callMethodAsync("RegisterStatusNotifierItem")
                       .onInterface(kWatcherIface)
                       .withArguments(busName_)
                       .uponReplyInvoke([this](const sdbus::Error* err) {
                         if (err == nullptr) {
                           saidNoWatcher_ = false;
                           return;
                         }
                         say(saidNoWatcher_,
                             "fenlo-tray: no status-notifier watcher on the session bus (" + err->getMessage() +
                                 "); waiting for one");
                       });
  }

  // One wait for bus traffic or a change, then everything that is ready.
  void serveOnce() {
    try {
      // Asked for anew on each pass, because the events and the timeout depend on what the
      // connection has queued at that moment.
      const sdbus::IConnection::PollData pd = conn_->getEventLoopPollData();
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_.Get(), POLLIN, 0}};
      const int timeout = pd.getPollTimeout();
      std::optional<sys::Deadline> until;
      // A negative timeout leaves the deadline empty, so traffic or a wake-up has to end the wait.
      // Zero means work is already due: the deadline is now and the poll does not wait.
      if (timeout >= 0) until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      // Thrown inside the try, so a failed poll takes the same path as a lost connection and Run
      // connects again.
      if (!sys::Poll(fds, until)) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "poll failed");
      // Drained before flush, not after: a change recorded once the counter is empty makes the
      // descriptor readable again, so the next poll returns at once. Draining last could swallow
      // the wake-up of a change flush had not seen.
      if (fds[1].revents & POLLIN) drainWake();
      flush();
      // One call handles at most one message, so it is repeated until nothing is left; otherwise
      // queued messages could sit there while the next poll waits on the socket.
      while (conn_->processPendingRequest()) {
      }
      // Looked at last, so messages that arrived ahead of the hang-up are still handled.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "connection closed");
      }
    } catch (const sdbus::Error& e) {
      dropBus();
      say(saidLostBus_, "fenlo-tray: lost the session bus (" + e.getMessage() + "); waiting for it");
    }
  }

  // Tells the hosts what changed, in one signal per kind of change.
  void flush() {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken and cleared in one step under the lock, so a change made while the signals go out is
      // kept for the next pass. The lock is not held while sending.
      p = std::exchange(pending_, {});
    }
    if (p.title) item_->emitSignal("NewTitle").onInterface(kItemIface);
    if (p.tooltip) item_->emitSignal("NewToolTip").onInterface(kItemIface);
    if (p.icon) item_->emitSignal("NewIcon").onInterface(kItemIface);
    // Hosts answer this by reading the layout again from the root, 0, and that includes each
    // item's properties. The ids in p.items are therefore covered and need no signal of their own.
    if (p.layout) {
      ++revision_;
      menuObject_->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(revision_, int32_t{0});
      return;
    }
    if (p.items.empty()) return;
    std::vector<sdbus::Struct<int32_t, Props>> updated;
    for (int id : p.items) {
      // Find hands back a copy of the entry as it is now, so several changes to one item go out as
      // its latest state.
      if (std::optional<Entry> e = menu_.Find(id)) updated.emplace_back(id, entryProps(*e));
    }
    menuObject_->emitSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withArguments(updated, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>{});
  }

  std::string locked(const std::string& field) {
    // The field comes in by reference and is copied only once the lock is held; passed by value,
    // it would be read before that.
    std::lock_guard<std::mutex> lock(mu_);
    return field;
  }

  std::vector<PixmapWire> pixmaps() {
    std::lock_guard<std::mutex> lock(mu_);
    // Until SetIcon has succeeded once, the host gets an empty list rather than a pixmap of size
    // zero.
    if (!icon_) return {};
    return {PixmapWire(icon_->width, icon_->height, icon_->argb)};
  }

  void exportItem() {
    item_ = sdbus::createObject(*conn_, kItemPath);
    // Fixed properties. The getters refer to values of static storage, so
    // each getter is a single reference.
    static const std::string kCategory = "ApplicationStatus", kId = "fenlo-tray", kStatus = "Active", kNone;
    static const std::vector<PixmapWire> kNoPixmaps;
    static const sdbus::ObjectPath kMenu{kMenuPath};
    static const int32_t kNoWindow = 0;
    auto constant = [this](const char* name, const auto& value) {
      item_->registerProperty(name).onInterface(kItemIface).withGetter([&value] { return value; });
    };
    constant("Category", kCategory);
    constant("Id", kId);
    constant("Status", kStatus);
    constant("WindowId", kNoWindow);
    for (const char* name : {"IconName", "IconThemePath", "OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
      constant(name, kNone);
    }
    constant("OverlayIconPixmap", kNoPixmaps);
    constant("AttentionIconPixmap", kNoPixmaps);
    constant("Menu", kMenu);
    item_->registerProperty("Title").onInterface(kItemIface).withGetter([this] { return locked(title_); });
    item_->registerProperty("ToolTip").onInterface(kItemIface).withGetter([this] {
      return ToolTipWire(std::string(), std::vector<PixmapWire>{}, locked(tooltip_), std::string());
    });
    item_->registerProperty("IconPixmap").onInterface(kItemIface).withGetter([this] { return pixmaps(); });
    // Without an activation handler a click on the icon can only mean the menu.
    item_->registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return !onActivate_;
    });
    item_->registerMethod("Activate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [this](int32_t, int32_t) { activate(); });
    // This and the two methods below do nothing, but being registered they give the host a normal
    // reply instead of an unknown-method error.
    item_->registerMethod("SecondaryActivate")
        .onInterface(kItemIface)
        .withInputParamNames("x", "y")
        .implementedAs([](int32_t, int32_t) {});
    item_->registerMethod("ContextMenu").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [](int32_t, int32_t) {});
    item_->registerMethod("Scroll")
        .onInterface(kItemIface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](int32_t, const std::string&) {});
    // Registering a signal declares it in the object's introspection data; it does not send
    // anything. Sending is left to flush.
    for (const char* signal : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item_->registerSignal(signal).onInterface(kItemIface);
    }
    item_->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
    item_->finishRegistration();
  }

  void activate() {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied under the lock and called without it, so the handler may use the setters, which
      // take mu_ themselves. It runs on the bus thread, and the bus is not served until it
      // returns.
      handler = onActivate_;
    }
    if (handler) handler();
  }

  Layout layoutOf(int32_t parent, int32_t depth, const std::vector<std::string>& names) {
    // The menu has one level, so an item is a leaf whatever depth was asked for.
    if (parent != 0) {
      std::optional<Entry> e = menu_.Find(parent);
      if (!e) throw sdbus::Error(kInvalidArgs, "no menu item " + std::to_string(parent));
      return Layout(parent, entryProps(*e, names), std::vector<sdbus::Variant>{});
    }
    Props root;
    if (wanted(names, "children-display")) root["children-display"] = sdbus::Variant(std::string("submenu"));
    std::vector<sdbus::Variant> children;
    // Depth 0 asks for the root alone. With a single level below it, 1 and the protocol's -1 for
    // no limit give the same children.
    if (depth != 0) {
      for (const Entry& e : menu_.Entries()) {
        children.emplace_back(Layout(e.id, entryProps(e, names), std::vector<sdbus::Variant>{}));
      }
    }
    return Layout(0, root, children);
  }

  // A click on an enabled item goes to its stream; other events mean nothing here.
  bool event(int32_t id, const std::string& kind) {
    std::optional<Entry> e = menu_.Find(id);
    // Id 0 is the root, which has no entry but does receive events such as "opened", so it counts
    // as known.
    if (!e && id != 0) return false;
    // The host's copy of the menu can be out of date, so the enabled state is checked here again.
    // A click on a disabled item is dropped but still reported as handled, since the id exists.
    if (e && kind == "clicked" && e->enabled && !e->separator) menu_.Clicks(Item{id}).Push();
    return true;
  }

  void exportMenu() {
    menuObject_ = sdbus::createObject(*conn_, kMenuPath);
    registerMenuProperties();
    registerMenuReads();
    registerMenuEvents();
    registerMenuSignals();
    menuObject_->finishRegistration();
  }

  void registerMenuProperties() {
    menuObject_->registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t{3}; });
    menuObject_->registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] {
      return std::string("ltr");
    });
    menuObject_->registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    menuObject_->registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] {
      return std::vector<std::string>{};
    });
  }

  // The methods a host reads the menu with.
  void registerMenuReads() {
    menuObject_->registerMethod("GetLayout")
        .onInterface(kMenuIface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
          // An entry added on another thread can appear here before flush has raised the revision.
          // The LayoutUpdated that follows carries the higher number and makes the host read
          // again.
          return std::make_tuple(revision_, layoutOf(parent, depth, names));
        });
    menuObject_->registerMethod("GetGroupProperties")
        .onInterface(kMenuIface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
          return groupProperties(ids, names);
        });
    menuObject_->registerMethod("GetProperty")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](int32_t id, const std::string& name) { return property(id, name); });
  }

  // The methods a host reports clicks and openings with.
  void registerMenuEvents() {
    menuObject_->registerMethod("Event")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](int32_t id, const std::string& kind, const sdbus::Variant&, uint32_t) {
          // A single event for an unknown id fails the call, while EventGroup returns such ids in
          // its reply and goes on with the rest.
          if (!event(id, kind)) throw sdbus::Error(kInvalidArgs, "no menu item " + std::to_string(id));
        });
    menuObject_->registerMethod("EventGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<EventWire>& events) { return eventGroup(events); });
    // False tells the host that its copy needs no refresh before opening, as changes are announced
    // by signal when they happen.
    menuObject_->registerMethod("AboutToShow")
        .onInterface(kMenuIface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](int32_t) { return false; });
    menuObject_->registerMethod("AboutToShowGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<int32_t>& ids) {
          return std::make_tuple(std::vector<int32_t>{}, unknownIds(ids));
        });
  }

  void registerMenuSignals() {
    menuObject_->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<std::vector<sdbus::Struct<int32_t, Props>>,
                        std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>("updatedProps",
                                                                                      "removedProps");
    menuObject_->registerSignal("LayoutUpdated")
        .onInterface(kMenuIface)
        .withParameters<uint32_t, int32_t>("revision", "parent");
    menuObject_->registerSignal("ItemActivationRequested")
        .onInterface(kMenuIface)
        .withParameters<int32_t, uint32_t>("id", "timestamp");
  }

  // The named properties of the listed items, or of every item when ids is empty.
  std::vector<sdbus::Struct<int32_t, Props>> groupProperties(const std::vector<int32_t>& ids,
                                                              const std::vector<std::string>& names) {
    std::vector<sdbus::Struct<int32_t, Props>> out;
    // Walking the entries instead of the ids gives the answer in menu order, lists a repeated id
    // once and leaves unknown ids out.
    for (const Entry& e : menu_.Entries()) {
      if (ids.empty() || std::find(ids.begin(), ids.end(), e.id) != ids.end()) {
        out.emplace_back(e.id, entryProps(e, names));
      }
    }
    return out;
  }

  sdbus::Variant property(int32_t id, const std::string& name) {
    if (std::optional<Entry> e = menu_.Find(id)) {
      Props p = entryProps(*e, {name});
      // A known item can lack the property too: "label" on a separator finds nothing here and ends
      // in the same error as an unknown id.
      if (auto it = p.find(name); it != p.end()) return it->second;
    }
    throw sdbus::Error(kInvalidArgs, "no property " + name + " on menu item " + std::to_string(id));
  }

  // Handles each event; returns the ids no item has.
  std::vector<int32_t> eventGroup(const std::vector<EventWire>& events) {
    std::vector<int32_t> unknown;
    for (const auto& ev : events) {
      // An unknown id does not stop the loop: in a menu of two items, events for 1, 9 and 2 handle
      // 1 and 2 and return just 9.
      if (!event(ev.get<0>(), ev.get<1>())) unknown.push_back(ev.get<0>());
    }
    return unknown;
  }

  // The ids, other than the root's 0, that no item has.
  std::vector<int32_t> unknownIds(const std::vector<int32_t>& ids) {
    std::vector<int32_t> unknown;
    for (int32_t id : ids) {
      if (id != 0 && !menu_.Find(id)) unknown.push_back(id);
    }
    return unknown;
  }

  BusOptions options_;
  // Fixed for the life of the service, so a reconnect asks for the same name. Process 4242 gets
  // org.kde.StatusNotifierItem-4242-1.
  const std::string busName_;
  const sys::FD wake_;
  // Atomic because Quit may set it from another thread while Run reads it without holding mu_.
  std::atomic<bool> quit_{false};
  Menu menu_;

  std::mutex mu_;  // guards the fields below up to pending_
  std::string title_;
  std::string tooltip_;
  std::optional<Pixmap> icon_;
  Handler onActivate_;
  Pending pending_;

  // Touched only by the thread in Run; the connection is declared first so
  // that it goes last.
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menuObject_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  // The match callback and the async reply handler capture this, so both handles are released in
  // dropBus, ahead of the proxy and the connection.
  sdbus::Slot watcherSlot_;
  sdbus::PendingAsyncCall watcherCall_;
  // Raised in flush and read by GetLayout, both on the bus thread, so it needs no lock. It carries
  // on across reconnects instead of starting over.
  uint32_t revision_ = 1;
  bool saidNoBus_ = false;
  bool saidLostBus_ = false;
  bool saidNoWatcher_ = false;
};

}  // namespace

std::unique_ptr<Service> NewBusService(BusOptions options) { return std::make_unique<BusService>(std::move(options)); }

}  // namespace fenlo::tray
