#pragma once
// The plain process logger: "2025/03/01 10:00:00 message", the local date
// and time before each message. Programs use it for the few lines written
// outside their own output format: the daemon's fatal start-up errors and
// the tray's exit line.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace fenlo::sys {

// The line for a message at a point in time, in the local time zone, with a
// line break added unless the message ends in one.
std::string PlainLogLine(std::time_t when, std::string_view message);

// Writes PlainLogLine for the current time to the stream.
void PlainLog(std::FILE* out, std::string_view message);

}  // namespace fenlo::sys
