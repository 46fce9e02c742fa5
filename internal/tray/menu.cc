/*
 * Keeps the menu's entries and a click stream for each item; a separator holds an empty slot, so
 * both vectors share one index. Clicks are counted, not queued: Push raises one counter, Next
 * raises the other, and waiters compare the two. A stream has its own lock, so a consumer waiting
 * in Next does not hold up changes to the menu.
 */
#include "internal/tray/menu.h"

#include <utility>

namespace fenlo::tray {

void ClickStream::Push() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  ++pushed_;
  cv_.notify_all();
}

bool ClickStream::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  // Coming back here is what marks the previous click as handled, so WaitHandled is woken before
  // this thread waits again.
  consumerBusy_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return closed_ || taken_ < pushed_; });
  // Checked before the counters: with three clicks pushed and one taken, closing drops the other
  // two.
  if (closed_) return false;
  ++taken_;
  consumerBusy_ = true;
  return true;
}

void ClickStream::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ClickStream::WaitHandled() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || (taken_ == pushed_ && !consumerBusy_); });
}

// Closed from the start, so Next on it returns false at once.
Menu::Menu() { ended_.Close(); }

Item Menu::Add(const std::string& title, const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mu_);
  // The id is the index plus one; find relies on this, so entries must not be removed or
  // reordered.
  const int id = static_cast<int>(entries_.size()) + 1;
  entries_.push_back(Entry{id, title, tooltip, true, false});
  streams_.push_back(std::make_unique<ClickStream>());
  return Item{id};
}

Item Menu::AddSeparator() {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = static_cast<int>(entries_.size()) + 1;
  entries_.push_back(Entry{id, "", "", true, true});
  streams_.push_back(nullptr);
  return Item{id};
}

const Entry* Menu::find(int id) const {
  if (id < 1 || id > static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<size_t>(id - 1)];
}

Entry* Menu::find(int id) { return const_cast<Entry*>(std::as_const(*this).find(id)); }

bool Menu::Disable(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = find(item.id);
  if (e == nullptr || e->separator) return false;
  e->enabled = false;
  return true;
}

bool Menu::SetTitle(Item item, const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = find(item.id);
  if (e == nullptr || e->separator) return false;
  e->title = title;
  return true;
}

std::vector<Entry> Menu::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::optional<Entry> Menu::Find(int id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Entry* e = find(id);
  if (e == nullptr) return std::nullopt;
  return *e;
}

ClickStream& Menu::Clicks(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = find(item.id);
  if (e == nullptr || e->separator) return ended_;
  return *streams_[static_cast<size_t>(item.id - 1)];
}

void Menu::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : streams_) {
    if (s) s->Close();
  }
}

}  // namespace fenlo::tray
