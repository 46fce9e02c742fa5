#include "internal/sys/path.h"

#include <filesystem>

namespace fenlo::sys {

std::string Dir(const std::string& path) {
  const std::filesystem::path p(path);
  // Only separators (the root) or nothing at all.
  if (!p.has_relative_path()) return p.has_root_directory() ? "/" : ".";
  std::string parent = p.parent_path();
  return parent.empty() ? "." : parent;
}

std::string Base(const std::string& path) { return std::filesystem::path(path).filename(); }

std::string JoinPath(std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // An empty dir was the root (or nothing): the name goes under "/".
  return std::filesystem::path(dir.empty() ? "/" : dir) / name;
}

}  // namespace fenlo::sys
