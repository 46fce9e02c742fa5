/*
 * Copies the process environment into a map once, after which lookups read that copy and not the
 * process.
 */
#include "internal/sys/environment.h"

#include <unistd.h>

#include <cstring>

namespace fenlo::sys {

Environment Environment::FromProcess() {
  std::map<std::string, std::string> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Only the first equals sign splits the entry: "A=b=c" gives the name "A" and the value "b=c".
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // The first definition wins, as getenv would find it.
    values.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  return Environment(std::move(values));
}

std::optional<std::string> Environment::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::Value(const std::string& name) const { return Get(name).value_or(""); }

std::string Environment::TempDir() const {
  // Value gives "" for unset and for empty alike, so one test covers both.
  std::string dir = Value("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace fenlo::sys
