#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/sys/result.h"

namespace fenlo::cli {

// One key `config set` may change, with its value check.
struct configKey {
  std::string kind;               // "str", "bool" or "enum"
  std::vector<std::string> enum_;  // allowed values of an "enum"
};

// The ten settable keys by dotted path; built once at start.
extern const std::map<std::string, configKey> settableKeys;

// One parsed KEY=VALUE argument, both sides trimmed.
struct kvPair {
  std::string key;
  std::string value;
};

// The files `config` reads and writes; replaced by fakes in tests.
struct configFiles {
  std::function<sys::Result<std::string>(const std::string& path)> readFile;
  std::function<sys::Status(const std::string& dir)> mkdirAll;
  // Writes path.tmp with mode and renames it over path, removing the
  // temporary file on failure.
  std::function<sys::Status(const std::string& path, std::string_view data, mode_t mode)> replaceFile;
};

configFiles systemConfigFiles();

// `fenlo config get|set` with the persistent --config flag.
Command newConfigCmd(const Styles& styles, configFiles files = systemConfigFiles());

sys::Result<std::vector<kvPair>> parsePairs(const std::vector<std::string>& args);
sys::Status validateValue(const std::string& key, const std::string& value, const configKey& entry);
// Merges the pairs into the file at path, keeping everything else in it,
// and replaces the file only when the result still decodes.
sys::Status applyConfigSet(const configFiles& files, const std::string& path, const std::vector<kvPair>& pairs);

}  // namespace fenlo::cli
