#pragma once
// A service's own log file beside the journal. A unit with LogsDirectory=
// gets its directory from systemd, which names it in LOGS_DIRECTORY.
#include <string>
#include <string_view>

#include "internal/sys/environment.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// The first directory named in LOGS_DIRECTORY (systemd separates several
// with ":"), or empty outside such a unit.
std::string ServiceLogsDirectory(const Environment& env);

// Appends data to path, created with mode 0644 when missing. The file is
// opened for each call, so after a rotation the next write goes to the new
// file and no signal or copy-and-truncate is needed.
Status AppendToFile(const std::string& path, std::string_view data);

}  // namespace fenlo::sys
