#pragma once
// Points in time as text, the one place that writes them: RFC 3339 for the
// provisioning server's timestamps, the certificate dates status shows and
// the daemon's cycle record; the calendar date of `fenlo rotate`; the
// daemon's log fields; and the local date and time of the plain logger.
// A small fixed formatter, not a general one: the supervisor links these
// and stays small.
#include <string>
#include <string_view>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// Whole seconds in UTC: "2025-03-01T10:00:00Z".
std::string FormatRFC3339(TimePoint t);

// The calendar date in UTC: "2025-03-01".
std::string FormatUTCDate(TimePoint t);

// Date and time in UTC with the fraction of a second as far as it goes
// (none for whole seconds) and the zone: "2025-03-01 10:00:00.5 +0000 UTC".
std::string FormatUTCDateTime(TimePoint t);

// Whole seconds in the local time zone (TZ, as libc reads it):
// "2025/03/01 10:00:00".
std::string FormatLocalDateTime(TimePoint t);

// "2025-03-01T10:00:00.5+01:00" and the like; Go's zero time
// ("0001-01-01T00:00:00Z") is the zero TimePoint.
Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace fenlo::sys
