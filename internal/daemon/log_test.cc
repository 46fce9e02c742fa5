/*
 * Pins down the exact text of log records, mostly through FormatRecord in plain mode, so one
 * changed blank, quote or line break fails a test. Time texts are also checked directly: with
 * fractions, absent, before the epoch and under a local zone that is not UTC. The last two tests
 * run whole loggers instead: one feeds a sink from four threads, the other writes a real log file
 * in a temporary directory and reads it back.
 */
#include "internal/daemon/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "internal/sys/filesystem.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace fenlo::daemon {
namespace {

using std::chrono::seconds;

std::string plain(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  return Logger::FormatRecord(level, msg, fields, sys::ColorMode::kPlain);
}

TEST(LogTest, LabelsMessageAndKeysInOrder) {
  EXPECT_EQ(plain(Level::kInfo, "running rotation check", {}), "INFO running rotation check\n");
  EXPECT_EQ(plain(Level::kWarn, "telemetry: level needs loki_push — skipping", {{"level", "full"}}),
            "WARN telemetry: level needs loki_push — skipping level=full\n");
  EXPECT_EQ(plain(Level::kError, "x", {{"b", true}, {"a", false}}), "ERRO x b=true a=false\n");
}

TEST(LogTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"not due", R"("not due")"},
      {"", R"("")"},
      {"/etc/fenlo/tls/host.crt", "/etc/fenlo/tls/host.crt"},
      {"a=b", "a=b"},                        // "=" alone does not quote
      {R"(say "hi")", R"("say \"hi\"")"},   // the blank does
      {R"(q"x)", R"(q"x)"},                  // a quote alone does not
      {"tab\there", R"("tab\there")"},
      {"bell\a", R"("bell\a")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\u00a0x", R"("nbsp\u00a0x")"},
      {"em\u2003space", "\"em\u2003space\""},
      {"ünïcode", "ünïcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(plain(Level::kInfo, "m", {{"k", c.value}}), "INFO m k=" + c.shown + "\n");
  }
}

TEST(LogTest, MultiLineValuesGoOnIndentedLinesBelow) {
  // The joined error has two lines, so err= keeps its place with nothing after it and the lines
  // follow once the last key is written. Each line is quoted by itself: only the second holds an
  // escape character.
  const sys::Error joined = sys::Error::Join({sys::Error("tls-server: a"), sys::Error("tls-client: b\x1b")});
  EXPECT_EQ(plain(Level::kError, "rotation failed", {{"err", joined}, {"after", "x"}}),
            "ERRO rotation failed err= after=x\n"
            "  │ tls-server: a\n"
            "  │ \"tls-client: b\\x1b\"\n");
}

TEST(LogTest, TimesInDefaultForm) {
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(10);
  EXPECT_EQ(plain(Level::kInfo, "m", {{"not_after", t}}), "INFO m not_after=\"2025-03-01 10:00:00 +0000 UTC\"\n");
  EXPECT_EQ(Field::LogTimeText(t + std::chrono::milliseconds(500)), "2025-03-01 10:00:00.5 +0000 UTC");
  EXPECT_EQ(Field::LogTimeText(t + std::chrono::nanoseconds(1)), "2025-03-01 10:00:00.000000001 +0000 UTC");
  EXPECT_EQ(Field::LogTimeText(std::nullopt), "0001-01-01 00:00:00 +0000 UTC");
  // Times before the epoch must round down to the earlier day; rounding towards zero would land on
  // 1970-01-01.
  EXPECT_EQ(Field::LogTimeText(TimePoint{} - seconds(1)), "1969-12-31 23:59:59 +0000 UTC");
}

TEST(LogTest, TimesStayInUTCWhereLocalTimeIsADayAhead) {
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(22);
  std::string text;
  {
    // POSIX zone strings count west as positive, so this zone is 5:30 ahead of UTC and 22:00 is
    // already 03:30 on 2 March there. tzset makes the C library read TZ again.
    testing::ScopedEnv zone({{"TZ", "XST-05:30"}});
    ::tzset();
    text = Field::LogTimeText(t);
  }
  ::tzset();
  EXPECT_EQ(text, "2025-03-01 22:00:00 +0000 UTC");
}

TEST(LogTest, ColoursLabelsOnlyInColourMode) {
  const std::string coloured = Logger::FormatRecord(Level::kError, "m", {{"k", "v"}}, sys::ColorMode::kColor);
  EXPECT_NE(coloured.find("\x1b[1;"), std::string::npos);
  EXPECT_NE(coloured.find("ERRO"), std::string::npos);
  EXPECT_EQ(plain(Level::kError, "m", {{"k", "v"}}).find('\x1b'), std::string::npos);
}

TEST(LogTest, RecordsStayWholeAcrossThreads) {
  std::vector<std::string> records;
  // The vector has no lock of its own, so the logger must call the sink for one record at a time.
  // Four threads with 200 records each give the 800 counted after the joins.
  Logger log([&](std::string_view r) { records.emplace_back(r); }, sys::ColorMode::kPlain);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&log] {
      for (int k = 0; k < 200; ++k) log.Info("tick", {{"n", "1"}});
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(records.size(), 800u);
  for (const std::string& r : records) EXPECT_EQ(r, "INFO tick n=1\n");
}


class StderrLoggerTest : public testing::TempDirTest {};

// In the unit's log directory each record gets a time stamp before the same
// text; outside a unit nothing but standard error is written.
TEST_F(StderrLoggerTest, CopiesRecordsToTheServiceLogFile) {
  sys::RealClock clock;
  {
    Logger log = Logger::Stderr(sys::Environment{{"LOGS_DIRECTORY", dir_}}, clock);
    log.Info("daemon shutting down");
    log.Warn("telemetry", {{"reason", "two words"}});
  }
  Logger::Stderr(sys::Environment(), clock).Info("not copied");
  sys::RealFileSystem fs;
  // A missing file becomes text that cannot match. The match must cover the whole text, so a third
  // record in the file would fail it too.
  const std::string text = fs.ReadFile(path(std::string(Logger::LogFileName))).value_or("(missing)");
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "INFO daemon shutting down\n" + stamp +
                                                 "WARN telemetry reason=\"two words\"\n")))
      << text;
}

}  // namespace
}  // namespace fenlo::daemon
