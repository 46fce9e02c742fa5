#pragma once
// For the config module's own files and its tests; other modules use
// config.h, decode.h and yaml_edit.h.
#include <string>
#include <string_view>

#include "internal/sys/result.h"

namespace fenlo::config::detail {

// The text a value is written as: plain when that reads back as the same
// string, double-quoted with escapes otherwise. inFlow selects the rules
// inside a flow mapping.
sys::Result<std::string> renderText(std::string_view value, bool inFlow);

}  // namespace fenlo::config::detail
