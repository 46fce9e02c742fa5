/*
 * Tests `config get` and `config set` against a fake file system, at two levels. The ConfigSetTest
 * cases call parsePairs and applyConfigSet directly and compare error texts and file contents; the
 * ConfigCmdTest cases run the whole command and look at exit code, output and error stream. The
 * fake's journal lists the changes made to it, so an empty journal shows that a refused edit wrote
 * nothing.
 */
#include "internal/cli/config.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/cli/run_test.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

std::string contents(testing::FakeFileSystem& fs, const std::string& path) {
  // A file that cannot be read yields "<missing>", so a comparison fails with a readable
  // difference instead of stopping the test.
  return fs.ReadFile(path).value_or("<missing>");
}

TEST(ConfigSetTest, ParsePairsMessages) {
  // The second case starts with a valid pair, which shows that one bad argument fails the whole
  // list. It also shows that key names are case-sensitive.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"role"}, "expected KEY=VALUE, got \"role\""},
      {{"role=laptop", "Role=laptop"}, "unknown key \"Role\" (run `fenlo config set --help` for the list)"},
      {{"manage_nebula=false"}, "unknown key \"manage_nebula\" (run `fenlo config set --help` for the list)"},
      {{"trust.dns_probe=  "}, "trust.dns_probe: value must not be empty"},
      {{"trust.enabled=yes"}, "trust.enabled: \"yes\" is not a boolean (true|false)"},
      {{"role=desk"}, "role: \"desk\" must be one of [server cabinet laptop]"},
      {{"update.channel=Beta"}, "update.channel: \"Beta\" must be one of [stable beta]"},
      {{"telemetry.level=loud"}, "telemetry.level: \"loud\" must be one of [off metrics system full]"},
      {{"daemon.period=soon"}, "daemon.period: \"soon\" is not a positive duration (e.g. 30m, 6h)"},
      {{"daemon.period=0s"}, "daemon.period: \"0s\" is not a positive duration (e.g. 30m, 6h)"},
      {{"daemon.cycle_limit=-1m"}, "daemon.cycle_limit: \"-1m\" is not a positive duration (e.g. 30m, 6h)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto pairs = detail::parsePairs(c.args);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().text(), c.error);
  }
  // Covers what parsing must accept: spaces around key and value are trimmed, a second '=' stays
  // in the value, and "T" passes as a boolean.
  auto pairs = detail::parsePairs({" telemetry.level =  system ", "provision_url=https://p/?a=b", "update.enabled=T"});
  ASSERT_TRUE(pairs) << pairs.error().text();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].key, "telemetry.level");
  EXPECT_EQ((*pairs)[0].value, "system");
  EXPECT_EQ((*pairs)[1].value, "https://p/?a=b");
  // Fixes the size of the table, so adding or removing a key fails here until the number is
  // changed. The hints in setLongDescription are a separate list that this does not check.
  EXPECT_EQ(settableKeys.size(), 12u);
}

TEST(ConfigSetTest, MissingFileBecomesNewFile) {
  testing::FakeFileSystem fake;
  ASSERT_TRUE(detail::applyConfigSet(fake, "/etc/fenlo/fenlo.yaml", {{"telemetry.level", "system"}}));
  EXPECT_EQ(contents(fake, "/etc/fenlo/fenlo.yaml"), "telemetry:\n    level: system\n");
  // The list is compared in full and in order: the directory appears once although applyConfigSet
  // asks for it twice, and the lock leaves no entry.
  EXPECT_EQ(fake.journal, (std::vector<std::string>{"mkdir /etc/fenlo", "replace /etc/fenlo/fenlo.yaml 0644"}));
}

TEST(ConfigSetTest, EveryAcceptedBooleanIsWrittenCanonically) {
  const struct {
    const char* given;
    const char* written;
  } cases[] = {{"1", "true"},  {"t", "true"},   {"T", "true"},   {"TRUE", "true"},   {"True", "true"},
               {"0", "false"}, {"f", "false"},  {"F", "false"},  {"FALSE", "false"}, {"False", "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    testing::FakeFileSystem fake;
    // The neighbouring key and the trailing comment are there to be preserved; comparing the whole
    // text shows that the value alone was rewritten.
    fake.Add("/c.yaml", "role: laptop\ntrust:\n  enabled: no  # was\n");
    ASSERT_TRUE(detail::applyConfigSet(fake, "/c.yaml", {{"trust.enabled", c.given}}));
    EXPECT_EQ(contents(fake, "/c.yaml"), std::string("role: laptop\ntrust:\n  enabled: ") + c.written + "  # was\n");
  }
}

TEST(ConfigSetTest, FailuresLeaveTheFileAlone) {
  // Each case stops at a different point of applyConfigSet or for a different reason. In the
  // second, the edit sets trust.dns_probe, yet the untouched "maybe" beside it blocks the write.
  // In the third, the edit itself works, but the alias would carry it into trust.
  const struct {
    const char* name;
    const char* before;
    std::vector<detail::kvPair> pairs;
    const char* error;
  } cases[] = {
      {"not YAML", "role: [laptop\n", {{"role", "server"}}, "parse /c.yaml: yaml: line 2, column 1: "},
      {"merged text does not decode", "trust:\n  enabled: maybe\n", {{"trust.dns_probe", "x"}},
       "merged config no longer parses: yaml: line 2, column 12: trust.enabled: cannot read \"maybe\" as a boolean"},
      {"anchor shared with another section", "update: &u\n  enabled: true\ntrust: *u\n", {{"update.enabled", "false"}},
       "encode config: the edit would also change other settings (a value shared by an anchor?)"},
      {"anchored value", "role: &r laptop\nprovision_url: *r\n", {{"role", "server"}}, "encode config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeFileSystem fake;
    fake.Add("/c.yaml", c.before);
    sys::Status st = detail::applyConfigSet(fake, "/c.yaml", c.pairs);
    ASSERT_FALSE(st);
    // Expected texts are prefixes, because the end of some messages comes from the YAML code and
    // is not fixed here.
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_EQ(contents(fake, "/c.yaml"), c.before);
    EXPECT_TRUE(fake.journal.empty());
  }

  // A permission error must not be treated like a missing file; otherwise the edit would start
  // from empty text and drop the existing settings.
  testing::FakeFileSystem unreadable;
  unreadable.Fail("read", "/c.yaml", sys::Error("open /c.yaml: Permission denied", sys::ErrPermission));
  sys::Status st = detail::applyConfigSet(unreadable, "/c.yaml", {{"role", "server"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open /c.yaml: Permission denied");
  EXPECT_TRUE(unreadable.journal.empty());

  // Here every check passes and the replace itself fails; its error must come back without an
  // added prefix.
  testing::FakeFileSystem full;
  full.Fail("write", "/c.yaml", sys::Error("write /c.yaml.tmp: No space left on device"));
  st = detail::applyConfigSet(full, "/c.yaml", {{"role", "server"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /c.yaml.tmp: No space left on device");
}

// Runs `fenlo config ARGS`.
cmdRun runConfig(testing::FakeFileSystem& fake, std::vector<std::string> args) {
  // Builds a new command for each run, so a --config value or argument list from one run cannot
  // carry over into the next. Plain colour mode keeps escape codes out of the compared text.
  return runCommand(newConfigCmd(NewStyles(sys::ColorMode::kPlain), fake), std::move(args));
}

TEST(ConfigCmdTest, GetPrintsBytesAndSetReports) {
  testing::FakeFileSystem fake;
  // Gives --config after the subcommand, which works through fallthrough; the `set` runs below
  // give it before.
  cmdRun r = runConfig(fake, {"get", "--config", "/x.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("\nno config at /x.yaml\n")) << r.err;

  // This text is not valid YAML, yet `get` must succeed and print it unchanged, tab and line break
  // included. The extra argument "ignored" must not cause an error either.
  fake.Add("/etc/fenlo/fenlo.yaml", "not: [valid\n\tyaml");
  r = runConfig(fake, {"get", "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "not: [valid\n\tyaml");

  r = runConfig(fake, {"--config", "/y.yaml", "set"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("\nrequires at least 1 arg(s), only received 0\n")) << r.err;

  // Both pairs are reported in the order given, but the file ends up with the last value for the
  // repeated key.
  r = runConfig(fake, {"--config", "/y.yaml", "set", "role=laptop", "role=server"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ role = laptop\n✓ role = server\n\nwrote /y.yaml — takes effect on the next agent cycle (or restart "
            "fenlo-agentd).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(fake, "/y.yaml"), "role: server\n");
}

// get prints what a file holds but never acts for it: a FIFO or a device in
// the configuration's place is refused at once, and what a terminal would
// obey is shown escaped. set refuses the same files before editing.
TEST(ConfigCmdTest, GetAndSetReadOnlyARegularFileAndGetEscapesControls) {
  testing::FakeFileSystem fake;
  fake.AddSpecial("/fifo.yaml", S_IFIFO);
  fake.AddSpecial("/dev/zero", S_IFCHR);
  // Reaches the device through a link, so the check has to look at the target, while the message
  // must name the path the user gave.
  fake.AddLink("/zero.yaml", "/dev/zero");
  for (const char* path : {"/fifo.yaml", "/zero.yaml"}) {
    SCOPED_TRACE(path);
    cmdRun r = runConfig(fake, {"get", "--config", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(std::string("\nread ") + path + ": not a regular file\n")) << r.err;
    r = runConfig(fake, {"--config", path, "set", "role=laptop"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(std::string("\nread ") + path + ": not a regular file\n")) << r.err;
  }
  // Covers both paths at once: neither `set` run may have created or replaced anything.
  EXPECT_TRUE(fake.journal.empty());

  fake.Add("/etc/fenlo/fenlo.yaml", "role: laptop # \x1b]0;owned\x07\u202e\r\n\tok\n");
  const cmdRun r = runConfig(fake, {"get"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The doubled backslashes stand for visible text: escape, bell and the U+202E direction override
  // are spelled out, while carriage return, line feed and tab come through as they are.
  EXPECT_EQ(r.out, "role: laptop # \\x1b]0;owned\\x07\\u202e\r\n\tok\n");
}

}  // namespace
}  // namespace fenlo::cli
