#pragma once
// Environment: the process environment, read once by each program's main
// and handed down on the host, so no module reads a setting behind its
// caller's back and tests pass the values they mean instead of changing the
// process's own.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace fenlo::sys {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  Environment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  // A copy of the environment the process started with (environ).
  static Environment FromProcess();

  // The variable's value; nullopt when it is not set (set but empty is "").
  [[nodiscard]] std::optional<std::string> Get(const std::string& name) const;
  // The value, or "" when unset.
  [[nodiscard]] std::string Value(const std::string& name) const;
  // The directory for temporary files: TMPDIR when set and not empty, else "/tmp".
  [[nodiscard]] std::string TempDir() const;

  void Set(const std::string& name, std::string value) { values_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace fenlo::sys
