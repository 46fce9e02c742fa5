#include "internal/daemon/log.h"

#include <cstdio>
#include <vector>

#include "internal/sys/logfile.h"
#include "internal/sys/plainlog.h"
#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::daemon {
namespace {

// White space beyond ASCII that a reader could not tell from a blank.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000",
};

// Whether the text holds control or other unprintable characters, or
// invalid UTF-8: exactly what the %q form would escape, leaving aside the
// quote and backslash, which alone do not call for quoting.
bool hasUnprintable(std::string_view v) {
  std::string plain;
  plain.reserve(v.size());
  for (char c : v) {
    if (c != '"' && c != '\\') plain += c;
  }
  return sys::Quote(plain) != "\"" + plain + "\"";
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ') return true;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (v.find(space) != std::string_view::npos) return true;
  }
  return hasUnprintable(v);
}

sys::Style labelStyle(Level level, sys::ColorMode mode) {
  switch (level) {
    case Level::kInfo: return sys::Style(mode).Bold().Foreground("86");
    case Level::kWarn: return sys::Style(mode).Bold().Foreground("192");
    case Level::kError: return sys::Style(mode).Bold().Foreground("204");
  }
  return sys::Style(mode);
}

std::string_view labelText(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERRO";
  }
  return "INFO";
}

}  // namespace

std::string Field::LogTimeText(std::optional<TimePoint> t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  return sys::FormatUTCDateTime(*t);
}

Logger Logger::Stderr(const sys::Environment& env, sys::Clock& clock) {
  // Under the service unit each record also goes, stamped with the local
  // time, to a file in the unit's log directory: the tray's "View logs"
  // opens that directory for a user who cannot read the journal.
  std::string file = sys::ServiceLogsDirectory(env);
  if (!file.empty()) file += "/" + std::string(LogFileName);
  return Logger([file, &clock](std::string_view record) {
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
    // The journal holds the record already, so a failed copy is dropped.
    if (!file.empty()) (void)sys::AppendToFile(file, sys::PlainLogLine(std::chrono::system_clock::to_time_t(clock.Now()), record));
  }, sys::DetectColorMode(stderr, env));
}

std::string Logger::FormatRecord(Level level, std::string_view msg, std::initializer_list<Field> fields,
                                 sys::ColorMode mode) {
  const sys::Style keyStyle = sys::Style(mode).Foreground("245");
  std::string line = labelStyle(level, mode).Render(labelText(level));
  line += ' ';
  line += msg;
  std::string continuation;
  for (const Field& f : fields) {
    line += ' ';
    line += keyStyle.Render(f.key + "=");
    if (f.value.find('\n') != std::string::npos) {
      // Multi-line values go below the record, each line indented, so a
      // reader (or a grep) never takes a value's line for a new record.
      for (std::string_view part : sys::Split(f.value, '\n')) {
        continuation += "  │ ";
        continuation += hasUnprintable(part) ? sys::Quote(part) : std::string(part);
        continuation += '\n';
      }
      continue;
    }
    line += needsQuoting(f.value) ? sys::Quote(f.value) : f.value;
  }
  return line + "\n" + continuation;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  const std::string record = FormatRecord(level, msg, fields, mode_);
  std::lock_guard lock(mu_);
  sink_(record);
}

}  // namespace fenlo::daemon
