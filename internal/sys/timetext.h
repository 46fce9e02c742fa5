#pragma once
// Points in time as RFC 3339 text: the provisioning server's timestamps, the
// certificate dates status shows and the daemon's cycle record.
#include <string>
#include <string_view>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// Whole seconds in UTC: "2025-03-01T10:00:00Z".
std::string FormatRFC3339(TimePoint t);

// "2025-03-01T10:00:00.5+01:00" and the like; Go's zero time
// ("0001-01-01T00:00:00Z") is the zero TimePoint.
Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace fenlo::sys
