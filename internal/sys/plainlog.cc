/*
 * Builds each log line in full, then writes and flushes it in one go.
 */
#include "internal/sys/plainlog.h"

#include <chrono>

#include "internal/sys/timetext.h"

namespace fenlo::sys {

std::string PlainLogLine(std::time_t when, std::string_view message) {
  std::string line = FormatLocalDateTime(std::chrono::system_clock::from_time_t(when));
  line += ' ';
  line += message;
  // The blank added above keeps back() valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void PlainLog(std::FILE* out, std::string_view message) {
  const std::string line = PlainLogLine(std::time(nullptr), message);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace fenlo::sys
