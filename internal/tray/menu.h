#pragma once
// Menu: the tray menu's entries and their click streams, shared by the bus
// service and the test fake. Entries are numbered from 1 in the order they
// were added (0 is the menu's root in the dbusmenu protocol). Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/tray/service.h"

namespace fenlo::tray {

struct Entry {
  int id = 0;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool separator = false;
};

class Menu {
 public:
  Menu();

  Item Add(const std::string& title, const std::string& tooltip);
  Item AddSeparator();
  // Both return false for an id that is not a menu item.
  bool Disable(Item item);
  bool SetTitle(Item item, const std::string& title);

  [[nodiscard]] std::vector<Entry> Entries() const;
  [[nodiscard]] std::optional<Entry> Find(int id) const;
  // The item's stream; an unknown id or a separator gets a stream that has
  // already ended.
  ClickStream& Clicks(Item item);
  // Ends every stream: the tray has ended.
  void CloseAll();

 private:
  Entry* find(int id);
  const Entry* find(int id) const;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  // One per entry, same index; pointers stay put as entries are added.
  std::vector<std::unique_ptr<ClickStream>> streams_;
  ClickStream ended_;
};

}  // namespace fenlo::tray
