/*
 * Checks RenderAlloyConfig from the outside, through its returned text and its error messages,
 * because the validation and the section writers behind it have internal linkage. Accepted inputs
 * are compared byte for byte with golden files, so a change in padding, blank lines or section
 * order fails a case just as a wrong value does. Refused inputs are compared with the full error
 * text, and some rows break several rules at once to pin which one is reported first.
 */
#include "internal/telemetry/render.h"

#include <gtest/gtest.h>

#include "internal/sys/filesystem.h"

namespace fenlo::telemetry {
namespace {

using config::TelemetryLevel;
// The three levels that render; kOff is spelled out where it is used, since it only ever yields an
// error.
constexpr TelemetryLevel kMetrics = TelemetryLevel::kMetrics;
constexpr TelemetryLevel kSystem = TelemetryLevel::kSystem;
constexpr TelemetryLevel kFull = TelemetryLevel::kFull;

// Both URLs end up inside the golden files, so changing either one means changing those files too.
const std::string kProm = "https://prom.mesh.fenlo.dev/api/v1/write";
const std::string kLoki = "https://loki.mesh.fenlo.dev/loki/api/v1/push";

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. An
// unreadable file therefore records a failure here and returns "", which then fails the caller's
// comparison as well.
std::string golden(const std::string& name) {
  sys::RealFileSystem fs;
  sys::Result<std::string> text = fs.ReadFile(std::string(FENLO_SOURCE_DIR) + "/internal/telemetry/testdata/" + name);
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

TEST(RenderAlloyConfigTest, GoldenTexts) {
  // Identity is filled by position: host, role, tenant, owner. The rendered labels come in another
  // order: host, owner, role, tenant.
  const Identity server{"lab-01", "server", "acme", "ops@acme.test"};
  struct Case {
    std::string name;
    Identity id;
    TelemetryLevel level;
    // An empty maxAge takes the default: the two full rows pass "" and "12h", and both must show
    // 12h in their golden text.
    std::string prom, loki, maxAge;
    bool containers;
    // Rows may share a file: both metrics rows must give the same bytes although their Loki URLs
    // and container flags differ.
    std::string file;
  } cases[] = {
      // Empty owner, role and tenant render as empty strings; a Loki URL is
      // neither checked nor written at "metrics".
      {"metrics", {"lab-01", "", "", ""}, kMetrics, kProm, "", "", true, "metrics.alloy"},
      {"metrics ignores a bad loki URL", {"lab-01", "", "", ""}, kMetrics, kProm, "bad\"url", "", false,
       "metrics.alloy"},
      // The session filter; no container section even when wanted.
      {"system", {"lab-01", "laptop", "acme", "ops@acme.test"}, kSystem, kProm, kLoki, "48h", true, "system.alloy"},
      {"full without containers", server, kFull, kProm, kLoki, "", false, "full.alloy"},
      {"full with containers", server, kFull, kProm, kLoki, "12h", true, "full_containers.alloy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::string> text = RenderAlloyConfig(c.id, c.level, c.prom, c.loki, c.maxAge, c.containers);
    // Fatal, since the next line dereferences the result; a refused row ends the test and later
    // rows do not run.
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, golden(c.file));
  }
}

TEST(RenderAlloyConfigTest, PrintableUnicodeRendersAsGiven) {
  const Identity id{"lab-01", "server", "Zürich east", "Zoë O'Brien <zoë@acme.test>"};
  sys::Result<std::string> text = RenderAlloyConfig(id, kMetrics, kProm, "", "", false);
  ASSERT_TRUE(text) << text.error().text();
  // Two spaces before the equals sign: label names are padded to 6, so the five letters of owner
  // gain one and tenant gains none.
  EXPECT_NE(text->find("owner  = \"Zoë O'Brien <zoë@acme.test>\","), std::string::npos);
  EXPECT_NE(text->find("tenant = \"Zürich east\","), std::string::npos);
}

// Presence is checked before characters: level, host, Prometheus URL, then Loki URL at the levels
// with logs. The host row leaves the Prometheus URL empty too and must still report the host. Each
// illegal-character row has a single bad value, so the order among those checks is not pinned.
TEST(RenderAlloyConfigTest, ValidationInOrder) {
  const Identity ok{"lab-01", "server", "acme", "ops@acme.test"};
  struct Case {
    std::string name;
    Identity id;
    TelemetryLevel level;
    std::string prom, loki, maxAge;
    std::string error;
  } cases[] = {
      {"off before anything else", {}, TelemetryLevel::kOff, "", "", "",
       "telemetry: level \"off\" is not renderable (handled by the reconciler)"},
      {"host", {"", "r", "t", "o"}, kMetrics, "", "", "", "telemetry: host is required"},
      {"prometheus", ok, kMetrics, "", "", "", "telemetry: prometheus remote_write URL is required"},
      {"loki at system", ok, kSystem, kProm, "", "", "telemetry: loki push URL is required at level \"system\""},
      {"tenant with a backslash", {"lab-01", "server", "ac\\me", ""}, kMetrics, kProm, "", "",
       "telemetry: value for \"tenant\" contains illegal characters"},
      {"owner with a line feed", {"lab-01", "server", "", "a\nb"}, kMetrics, kProm, "", "",
       "telemetry: value for \"owner\" contains illegal characters"},
      {"max age checked even at metrics", ok, kMetrics, kProm, "", "1\"h",
       "telemetry: value for \"journal_max_age\" contains illegal characters"},
      {"prometheus URL with a quote", ok, kMetrics, kProm + "\"", "", "",
       "telemetry: value for \"prometheus_remote_write\" contains illegal characters"},
      {"loki URL at full", ok, kFull, kProm, kLoki + "\\", "",
       "telemetry: value for \"loki_push\" contains illegal characters"},
      // What the collector itself refuses to load: anything but printable UTF-8.
      {"owner with a NUL", {"lab-01", "server", "", std::string("ops\0x", 5)}, kMetrics, kProm, "", "",
       "telemetry: value for \"owner\" contains illegal characters"},
      {"host with a byte-order mark", {"\xEF\xBB\xBFlab-01", "server", "", ""}, kMetrics, kProm, "", "",
       "telemetry: value for \"host\" contains illegal characters"},
      {"role with invalid UTF-8", {"lab-01", "serv\xC3", "", ""}, kMetrics, kProm, "", "",
       "telemetry: value for \"role\" contains illegal characters"},
      {"tenant with a tab", {"lab-01", "server", "a\tb", ""}, kMetrics, kProm, "", "",
       "telemetry: value for \"tenant\" contains illegal characters"},
      {"max age with DEL", ok, kMetrics, kProm, "", "12h\x7F",
       "telemetry: value for \"journal_max_age\" contains illegal characters"},
      {"prometheus URL with a C1 control", ok, kMetrics, kProm + "\xC2\x85", "", "",
       "telemetry: value for \"prometheus_remote_write\" contains illegal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The container flag stays false because validation never receives it.
    sys::Result<std::string> text = RenderAlloyConfig(c.id, c.level, c.prom, c.loki, c.maxAge, false);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.error);
  }
}

}  // namespace
}  // namespace fenlo::telemetry
