#pragma once
// Fakes for the tray module's tests: a recording tray service and a clock
// whose waits never end by themselves.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/clock.h"
#include "internal/tray/menu.h"
#include "internal/tray/service.h"

namespace fenlo::tray {

// Keeps the menu as the bus service does and records every call in one
// journal ("title Fenlo", "item 5 Open status panel | Open the ...",
// "disable 1", "set 1 Nebula: up (nebula0)", "quit", ...). Run behaves as
// the real one: ready handler on its own thread, exit handler once, only
// the first Quit counts.
class FakeService : public Service {
 public:
  void Run(Handler onReady, Handler onExit) override {
    std::thread ready(std::move(onReady));
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return quit_; });
    }
    menu.CloseAll();
    onExit();
    ready.join();
  }
  void SetTitle(const std::string& t) override { record("title " + t); }
  void SetTooltip(const std::string& t) override { record("tooltip " + t); }
  sys::Status SetIcon(std::string_view png) override {
    record("icon " + std::to_string(png.size()) + " bytes");
    return sys::Ok();
  }
  void SetActivationHandler(Handler h) override {
    record("activation handler");
    std::lock_guard<std::mutex> lock(mu_);
    onActivate_ = std::move(h);
  }
  Item AddItem(const std::string& title, const std::string& tooltip) override {
    const Item item = menu.Add(title, tooltip);
    record("item " + std::to_string(item.id) + " " + title + " | " + tooltip);
    return item;
  }
  void AddSeparator() override { record("separator " + std::to_string(menu.AddSeparator().id)); }
  void Disable(Item item) override {
    menu.Disable(item);
    record("disable " + std::to_string(item.id));
  }
  void SetItemTitle(Item item, const std::string& title) override {
    menu.SetTitle(item, title);
    record("set " + std::to_string(item.id) + " " + title);
  }
  ClickStream& Clicks(Item item) override { return menu.Clicks(item); }
  void Quit() override {
    record("quit");
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  // A click on the item, returning once its worker has handled it.
  void Click(int id) {
    ClickStream& s = menu.Clicks(Item{id});
    s.Push();
    s.WaitHandled();
  }
  // A primary click on the icon.
  void Activate() {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = onActivate_;
    }
    if (h) h();
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
  }

  Menu menu;

 private:
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::string> journal_;
  Handler onActivate_;
};

// Now stands still and a wait lasts until its context ends, so the refresh
// worker refreshes once, at its start, and a test refreshes further by
// calling updateStatus itself.
class IdleClock : public sys::Clock {
 public:
  sys::TimePoint Now() override { return sys::TimePoint{}; }
  bool SleepUntil(const sys::Context& ctx, sys::TimePoint) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_ = true;
      cv_.notify_all();
    }
    ctx.Wait();
    return false;
  }
  // Returns once a wait has begun: the refresh worker's first refresh is done.
  void WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
};

}  // namespace fenlo::tray
