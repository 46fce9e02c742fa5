/*
 * Runs the editor on literal YAML texts and compares whole results, so a stray change to a
 * comment, blank, quote or line end fails as surely as a wrong value. The first table drives edits
 * that succeed through EditYAML, and a group of refusals then checks that bad input comes back as
 * an error of the right kind. The last table calls detail::renderText directly to pin when a value
 * stays plain and when it gains quotes. The cases share no state, and each call starts from its
 * own text.
 */
#include "internal/config/yaml_edit.h"

#include "internal/config/detail.h"

#include <gtest/gtest.h>

#include "internal/config/yaml_tree.h"

namespace fenlo::config {
namespace {

// The value is held as text whatever it looks like, so "true" or "12" set through this helper must
// come out quoted.
Setting text(const char* path, const char* value) { return {path, value, ValueKind::kText}; }
// The value is passed on unchecked, which lets a test hand EditYAML a boolean that is neither
// "true" nor "false".
Setting flag(const char* path, const char* value) { return {path, value, ValueKind::kBool}; }

// Rows also fix the line-end rules: new lines copy the "\r\n" of a Windows file, and "role:
// laptop" without a final newline gains a section yet still ends without one, while a text holding
// just a comment, or nothing, ends with a newline after the edit.
TEST(ConfigEditTest, ChangesOnlyTheValueBytes) {
  const struct {
    const char* name;
    const char* before;
    // Applied in order, so a row can show one setting building on another: in the flow row the
    // first changes level and the second adds loki_push inside the same braces.
    std::vector<Setting> settings;
    const char* after;
  } cases[] = {
      {"value beside a comment, two-space indent",
       "# top\nrole: laptop  # role\ntelemetry:\n  # level below\n  level: metrics # lvl\n\n  enabled: true\n# end\n",
       {text("telemetry.level", "system")},
       "# top\nrole: laptop  # role\ntelemetry:\n  # level below\n  level: system # lvl\n\n  enabled: true\n# end\n"},
      {"quoted value replaced whole", "telemetry:\n    level: 'metrics'   # q\n", {text("telemetry.level", "full")},
       "telemetry:\n    level: full   # q\n"},
      {"missing key appended after its siblings, before comments below them",
       "telemetry:\n  level: metrics  # x\n  # below\ntrust: {}\n", {text("telemetry.loki_push", "http://l:3100/p")},
       "telemetry:\n  level: metrics  # x\n  loki_push: http://l:3100/p\n  # below\ntrust: {}\n"},
      {"missing section appended with four blanks", "role: laptop\n# tail\n", {text("update.channel", "beta")},
       "role: laptop\nupdate:\n    channel: beta\n# tail\n"},
      {"no newline at the end", "role: laptop", {text("update.channel", "beta")},
       "role: laptop\nupdate:\n    channel: beta"},
      {"section holding a scalar", "telemetry: metrics  # old\nrole: laptop\n", {text("telemetry.level", "full")},
       "telemetry:  # old\n    level: full\nrole: laptop\n"},
      {"section holding a block list", "telemetry:\n- a\n- b\nrole: laptop\n", {text("telemetry.level", "full")},
       "telemetry:\n    level: full\nrole: laptop\n"},
      {"empty section", "trust:\nrole: laptop\n", {flag("trust.enabled", "true")},
       "trust:\n    enabled: true\nrole: laptop\n"},
      {"empty leaf", "trust:\n  enabled:   # unset\n", {flag("trust.enabled", "false")},
       "trust:\n  enabled: false   # unset\n"},
      {"leaf holding a block mapping", "role:\n  a: 1\n  b: 2\nx: 1\n", {text("role", "server")},
       "role:\n    server\nx: 1\n"},
      {"leaf holding a block scalar", "role: |\n  lap\n  top\n\n# after\n", {text("role", "server")},
       "role: server\n\n# after\n"},
      {"flow mapping edited in flow style", "telemetry: {level: metrics}  # t\n",
       {text("telemetry.level", "off"), text("telemetry.loki_push", "http://l/p")},
       "telemetry: {level: \"off\", loki_push: http://l/p}  # t\n"},
      {"flow top level gets a flow section", "{role: laptop}\n", {text("update.channel", "beta")},
       "{role: laptop, update: {channel: beta}}\n"},
      {"empty flow mapping", "trust: {}\n", {text("trust.dns_probe", "a, b")}, "trust: {dns_probe: \"a, b\"}\n"},
      {"top level list replaced", "# list\n- a\n- b\n", {text("role", "laptop")}, "# list\nrole: laptop\n"},
      {"top level scalar after a marker", "--- just text\n", {text("role", "laptop")}, "--- \nrole: laptop\n"},
      {"empty document after a marker", "--- # c\n", {text("role", "laptop")}, "--- # c\nrole: laptop\n"},
      {"empty file", "", {text("telemetry.level", "system")}, "telemetry:\n    level: system\n"},
      {"comments only", "# nothing yet", {text("role", "laptop")}, "# nothing yet\nrole: laptop\n"},
      {"same key twice keeps the last", "role: laptop\n", {text("role", "server"), text("role", "cabinet")},
       "role: cabinet\n"},
      {"text that reads as another type is quoted", "trust:\n  dns_probe: x\n",
       {text("trust.dns_probe", "true"), text("telemetry.journal_max_age", "12"), text("provision_url", "a: b #c\"\n")},
       "trust:\n  dns_probe: \"true\"\ntelemetry:\n    journal_max_age: \"12\"\nprovision_url: \"a: b #c\\\"\\n\"\n"},
      {"windows line ends", "role: laptop\r\ntrust:\r\n  enabled: no\r\n", {text("update.channel", "beta")},
       "role: laptop\r\ntrust:\r\n  enabled: no\r\nupdate:\r\n    channel: beta\r\n"},
      {"explicit key", "? role\n: laptop\n", {text("role", "server")}, "? role\n: server\n"},
      {"later documents untouched", "role: laptop\n---\nrole: other\n", {text("role", "server")},
       "role: server\n---\nrole: other\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::string> out = EditYAML(c.before, c.settings);
    // An assertion rather than an expectation, because the next line dereferences the result; a
    // refused edit therefore ends the whole test, while a mere text mismatch lets the remaining
    // rows run.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.after);
  }
}

TEST(ConfigEditTest, Refusals) {
  // The single open bracket is far below the nesting limit of 64, so parseYAML's own scans let
  // this text through and libfyaml is what rejects the missing "]".
  sys::Result<std::string> bad = EditYAML("role: [laptop\n", {text("role", "server")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrYAMLSyntax));
  // Just the prefix is compared, since the position and the wording after it come from the
  // parser's diagnostic.
  EXPECT_TRUE(bad.error().text().starts_with("yaml: line ")) << bad.error().text();

  // Replacing an anchored value would leave its alias dangling.
  sys::Result<std::string> anchored = EditYAML("role: &r laptop\nx: *r\n", {text("role", "server")});
  ASSERT_FALSE(anchored);
  // The input parses without error, so the kind must be ErrEdit and not ErrYAMLSyntax.
  EXPECT_TRUE(anchored.error().Is(ErrEdit)) << anchored.error().text();

  // The byte 0xff can't occur in UTF-8. With an empty original the fault lies in the setting
  // alone, hence ErrEdit.
  sys::Result<std::string> invalid = EditYAML("", {text("role", "\xff")});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrEdit));

  EXPECT_FALSE(EditYAML("", {flag("trust.enabled", "1")}));
}

// Number-like rows follow plainReadsAsNonString: "1.5e3" holds nothing but number characters and
// is quoted, "12h" has an "h" and stays plain, and "2026-01-02" counts as a date by its four
// digits and dash. Others, such as "a #b", are strings by that test but need quotes because plain
// text would be cut at the comment.
TEST(ConfigEditTest, RenderText) {
  const struct {
    const char* value;
    // Matters for "a,b": a comma is ordinary text in block style but separates entries inside
    // braces or brackets.
    bool inFlow;
    const char* want;
  } cases[] = {
      {"metrics", false, "metrics"},
      {"http://100.64.20.21:9090/api/v1/write", false, "http://100.64.20.21:9090/api/v1/write"},
      {"12h", false, "12h"},
      {"off", false, "\"off\""},
      {"yes", false, "\"yes\""},
      {"~", false, "\"~\""},
      {"1.5e3", false, "\"1.5e3\""},
      {"0x1F", false, "\"0x1F\""},
      {"2026-01-02", false, "\"2026-01-02\""},
      {"- item", false, "\"- item\""},
      {"a #b", false, "\"a #b\""},
      {"@x", false, "\"@x\""},
      {"a,b", false, "a,b"},
      {"a,b", true, "\"a,b\""},
      {"tab\there", false, "\"tab\\there\""},
      {"bell\x07", false, "\"bell\\u0007\""},
      {"é", false, "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    sys::Result<std::string> out = detail::renderText(c.value, c.inFlow);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
}

}  // namespace
}  // namespace fenlo::config
