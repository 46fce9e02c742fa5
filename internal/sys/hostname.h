#pragma once
// The machine's host name.
#include <string>

#include "internal/sys/result.h"

namespace fenlo::sys {

// The kernel's host name; an error when it cannot be read or is empty.
Result<std::string> Hostname();

}  // namespace fenlo::sys
