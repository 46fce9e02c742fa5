#pragma once
// Service: the desktop tray icon with its menu, as the tray program uses it.
// One implementation exports it over the session bus (the status-notifier
// item with a dbusmenu menu, sni.h); unit tests use a recording fake.
//
// Every setter may be called from any thread, before or during Run.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/sys/result.h"

namespace fenlo::tray {

using Handler = std::function<void()>;

// A menu entry's handle, as AddItem returns it.
struct Item {
  int id = 0;
};

// One item's clicks, in order. The consumer loops on Next; the stream ends
// (Next returns false) when the tray ends, clicks still waiting included.
class ClickStream {
 public:
  // One click; ignored once the stream has ended.
  void Push();
  // Waits for the next click (true) or the end of the stream (false).
  bool Next();
  void Close();
  // Waits until the consumer has come back to Next after every click pushed
  // so far, or the stream has ended: the clicks are then fully handled.
  void WaitHandled();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pushed_ = 0;
  int taken_ = 0;
  bool consumerBusy_ = false;  // a click is taken and Next has not come back yet
  bool closed_ = false;
};

class Service {
 public:
  virtual ~Service() = default;

  // Runs the tray until Quit. onReady is called once, on a thread of its own
  // on which it may block; onExit is called once when the tray ends, before
  // Run returns. Run also waits for onReady to return, so a ready handler
  // that blocks must end when onExit tells it to.
  virtual void Run(Handler onReady, Handler onExit) = 0;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // The icon, from the bytes of a PNG image.
  virtual sys::Status SetIcon(std::string_view png) = 0;
  // Called on a primary click on the icon; with a handler set, the menu
  // opens on the secondary click.
  virtual void SetActivationHandler(Handler onActivate) = 0;

  // Menu entries, appended in order.
  virtual Item AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void Disable(Item item) = 0;
  virtual void SetItemTitle(Item item, const std::string& title) = 0;
  // The item's clicks; the stream lives as long as the service.
  virtual ClickStream& Clicks(Item item) = 0;

  // Ends Run. Only the first request counts; later ones do nothing.
  virtual void Quit() = 0;
};

}  // namespace fenlo::tray
