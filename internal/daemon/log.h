#pragma once
// The daemon's levelled logger: one record per line on standard error, the
// label ("INFO", "WARN", "ERRO"), the message, then key=value pairs. No
// timestamp, caller or prefix: the service manager's journal adds its own.
//
// Written by hand rather than taken from a library: Debian packages no C++
// logger with this record format, and the whole thing is a formatter of a
// few dozen lines. It lives in the daemon module because only the daemon
// writes these records; the tool prints plain output and the tray uses the
// plain process logger.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sys/clock.h"
#include "internal/sys/context.h"
#include "internal/sys/environment.h"
#include "internal/sys/error.h"
#include "internal/sys/style.h"

namespace fenlo::daemon {

using TimePoint = sys::TimePoint;

// One key and its value's text form. Values are turned into text here, so a
// call site reads as a flat list: {"kind", s.Kind}, {"rotated", true}.
struct Field {
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Field(std::string k, const sys::Error& e) : key(std::move(k)), value(e.text()) {}
  // A point in time in UTC; an absent time prints as the zero time (year 1).
  Field(std::string k, std::optional<TimePoint> t) : key(std::move(k)), value(LogTimeText(t)) {}
  Field(std::string k, TimePoint t) : key(std::move(k)), value(LogTimeText(t)) {}

  // "2025-03-01 10:00:00 +0000 UTC", with ".5" style fractional seconds
  // (trailing zeros dropped) when they are not zero.
  static std::string LogTimeText(std::optional<TimePoint> t);

  std::string key;
  std::string value;
};

enum class Level { kInfo, kWarn, kError };

// Receives each finished record, line break included.
using LogSink = std::function<void(std::string_view record)>;

class Logger {
 public:
  Logger(LogSink sink, sys::ColorMode mode) : sink_(std::move(sink)), mode_(mode) {}
  // The daemon's logger: standard error, coloured only on a terminal; under
  // a unit with LogsDirectory= also LogFileName in that directory.
  // The environment names the log directory and the colour settings; the
  // clock stamps the file's copies.
  static Logger Stderr(const sys::Environment& env, sys::Clock& clock);
  static constexpr std::string_view LogFileName = "fenlo-agentd.log";

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kError, msg, fields); }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields);

  // The whole record as it is written, line break included.
  static std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Field> fields,
                                  sys::ColorMode mode);

 private:
  LogSink sink_;
  sys::ColorMode mode_;
  std::mutex mu_;  // callers on several threads still get whole records
};

}  // namespace fenlo::daemon
