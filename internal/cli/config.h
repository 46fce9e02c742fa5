#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::cli {

// One key `config set` may change, with its value check.
struct configKey {
  std::string kind;               // "str", "bool", "enum" or "duration"
  std::vector<std::string> enum_;  // allowed values of an "enum"
};

// The eleven settable keys by dotted path; built once at start.
extern const std::map<std::string, configKey> settableKeys;

// `fenlo config get|set` with the persistent --config flag; the file is read
// and replaced through files, which must outlive the command.
Command newConfigCmd(const Styles& styles, sys::FileSystem& files);


}  // namespace fenlo::cli
