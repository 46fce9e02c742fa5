#include "internal/sys/plainlog.h"

namespace fenlo::sys {

std::string PlainLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void PlainLog(std::FILE* out, std::string_view message) {
  const std::string line = PlainLogLine(std::time(nullptr), message);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace fenlo::sys
