/*
 * Checks the path from YAML text to effective settings: loading, decoding, and the getters that
 * apply overrides and defaults. Load is given a fake file system and an Environment built in the
 * test rather than the real ones. Decode tests compare records or exact error texts, while getter
 * tests fill a record's fields or Overrides and ask for the effective value. Many cases sit in
 * tables, where a null pointer stands for an unset variable or an expected success and
 * SCOPED_TRACE names the failing row.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <map>

#include "internal/config/decode.h"
#include "internal/config/yaml_tree.h"
#include "tests/support/fakes.h"

namespace fenlo::config {
namespace {

// The overrides an environment of these variables gives; nullptr leaves a
// variable unset.
Overrides overridesFrom(std::initializer_list<std::pair<const char*, const char*>> vars) {
  // An empty string is still stored, so a variable that is set but empty stays distinct from one
  // left out by nullptr.
  std::map<std::string, std::string> values;
  for (auto [name, value] : vars) {
    if (value != nullptr) values[name] = value;
  }
  return ReadOverrides(sys::Environment(std::move(values)));
}

// A failed decode is recorded as a test failure with its message, then an empty Config is returned
// so that the caller's remaining checks run without reading a missing value.
Config decodeOK(const std::string& text) {
  sys::Result<Config> cfg = Decode(text);
  EXPECT_TRUE(cfg) << cfg.error().text();
  return cfg ? *cfg : Config{};
}

class ConfigLoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    fs_.Add("/etc/fenlo/fenlo.yaml", text);
    return "/etc/fenlo/fenlo.yaml";
  }
  testing::FakeFileSystem fs_;
};

TEST_F(ConfigLoadTest, MissingFileStaysRecognisable) {
  auto cfg = Load(fs_, "/etc/fenlo/absent.yaml", sys::Environment());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(sys::ErrNotExist));
}

// Whoever could put a file in its place gets a refusal at once: the cap is
// kept while reading, and nothing waits for a FIFO's writer.
TEST_F(ConfigLoadTest, OnlyARegularFileWithinTheCapIsRead) {
  fs_.AddSpecial("/etc/fenlo/fifo.yaml", S_IFIFO);
  fs_.AddSpecial("/dev/zero", S_IFCHR);
  fs_.AddLink("/etc/fenlo/zero.yaml", "/dev/zero");
  // The role line is 13 bytes, so this file is 13 bytes over the cap; the run of # is a YAML
  // comment, which leaves size as the sole reason to refuse it.
  fs_.Add("/etc/fenlo/big.yaml", "role: laptop\n" + std::string(kMaxYAMLBytes, '#'));
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/etc/fenlo/fifo.yaml", "read /etc/fenlo/fifo.yaml: not a regular file"},
      {"/etc/fenlo/zero.yaml", "read /etc/fenlo/zero.yaml: not a regular file"},
      {"/etc/fenlo/big.yaml", "read /etc/fenlo/big.yaml: larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cfg = Load(fs_, c.path, sys::Environment());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), c.error);
  }
  // Taking the 13 bytes of the role line off the padding brings the file to exactly kMaxYAMLBytes,
  // the largest size that must still load.
  fs_.Add("/etc/fenlo/full.yaml", "role: laptop\n" + std::string(kMaxYAMLBytes - 13, '#'));
  EXPECT_TRUE(Load(fs_, "/etc/fenlo/full.yaml", sys::Environment())) << "exactly the cap is read";
}

// Empty text, a lone comment and a null role all leave Role empty and so share one message. A
// given role is matched exactly: neither the capital in Laptop nor the blank before laptop is
// forgiven.
TEST_F(ConfigLoadTest, RoleRule) {
  const struct {
    const char* text;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"", "config: role is required"},
      {"# only a comment\n", "config: role is required"},
      {"role: ~\n", "config: role is required"},
      {"role: Laptop\n", "config: invalid role \"Laptop\", must be one of [server cabinet laptop]"},
      {"role: ' laptop'\n", "config: invalid role \" laptop\", must be one of [server cabinet laptop]"},
      {"role: cabinet\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = Load(fs_, write(c.text), sys::Environment());
    if (c.error == nullptr) {
      ASSERT_TRUE(cfg) << cfg.error().text();
      EXPECT_EQ((*cfg)->Role, "cabinet");
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().text(), c.error);
    }
  }
}

TEST(ConfigDecodeTest, FillsEveryFieldAndIgnoresUnknownKeys) {
  Config cfg = decodeOK(R"(provision_url: https://p.example
role: server
state_dir: /var/lib/fenlo
tls_dir: /etc/fenlo/tls
nebula_dir: /etc/nebula
manage_nebula: false
nebula_iface: nebula1
coredns_ip: 10.0.0.53
nebula_service: nebula.service
colour: blue
rotation: {interval: 24h, renew_before: 720h, extra: 1}
update:
  enabled: no
  channel: beta
  interval: 6h
telemetry:
  enabled: On
  level: "  System "
  prometheus_remote_write: http://m/w
  loki_push: http://l/p
  journal_max_age: 12h
  unknown: [1, 2]
trust:
  enabled: Y
  dns_probe: probe.example
)");
  Config want;
  want.ProvisionURL = "https://p.example";
  want.Role = "server";
  want.StateDir = "/var/lib/fenlo";
  want.TLSDir = "/etc/fenlo/tls";
  want.NebulaDir = "/etc/nebula";
  want.ManageNebula = false;
  want.NebulaIface = "nebula1";
  want.CoreDNSIP = "10.0.0.53";
  want.NebulaService = "nebula.service";
  // The brace lists fill each section by member position, so reordering the members of these
  // structs means reordering the values here too.
  want.Rotation = {"24h", "720h"};
  want.Update = {false, "beta", "6h"};
  // Decoding keeps the quoted level with its blanks and capital; trimming and lower-casing are
  // left to the level getters.
  want.Telemetry = {true, "  System ", "http://m/w", "http://l/p", "12h"};
  want.Trust = {true, "probe.example"};
  EXPECT_TRUE(cfg == want);
}

TEST(ConfigDecodeTest, NullOrAbsentLeavesFieldsEmpty) {
  Config cfg = decodeOK("role: laptop\nstate_dir:\ntrust:\n  enabled: null\ntelemetry: ~\nupdate: {enabled: }\n");
  EXPECT_EQ(cfg.StateDir, "");
  // An unset flag is different from false: it lets the getter fall back to its default, which for
  // trust is on.
  EXPECT_FALSE(cfg.Trust.Enabled.has_value());
  EXPECT_FALSE(cfg.Update.Enabled.has_value());
  EXPECT_TRUE(cfg.Telemetry == Telemetry{});
  EXPECT_TRUE(decodeOK("") == Config{});
  EXPECT_TRUE(decodeOK("---\n...\n") == Config{});
}

TEST(ConfigDecodeTest, OptionalBooleanForms) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"y", true},   {"Y", true},     {"yes", true},
      {"Yes", true},  {"YES", true},  {"on", true},   {"On", true},  {"ON", true},    {"false", false},
      {"False", false}, {"FALSE", false}, {"n", false}, {"N", false}, {"no", false}, {"No", false},
      {"NO", false},  {"off", false}, {"Off", false}, {"OFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg = decodeOK(std::string("manage_nebula: ") + c.text + "\n");
    EXPECT_EQ(cfg.ManageNebula, std::optional<bool>(c.want));
  }
}

TEST(ConfigDecodeTest, ErrorsNameLineAndColumn) {
  const struct {
    // A std::string because one row holds a NUL byte; its explicit length carries the text past
    // the NUL, where a char pointer would end it.
    std::string text;
    const char* error;
  } cases[] = {
      // Text outside YAML's character set never reaches the parser, which
      // hangs or crashes on some of it.
      {"role: laptop\n%\xff\n", "yaml: line 2, column 2: invalid UTF-8"},
      {std::string("tryt:\n?  ly: \t\0{level: metrics}\n", 30), "yaml: line 2, column 9: character U+0000 is not allowed"},
      // A tab before a block indicator inside an explicit key makes
      // libfyaml crash when its parser is freed.
      {"n:\n? el:s \n? V:\t? :\n? l: se/nq",
       "yaml: line 3, column 5: tab used as indentation before \"?\"; indent with spaces"},
      {"- ? V: \t- x\n", "yaml: line 1, column 8: tab used as indentation before \"-\"; indent with spaces"},
      {"role:\n  ?\t:\n", "yaml: line 2, column 4: tab used as indentation before \":\"; indent with spaces"},
      {"role: a\r?\t?\n", "yaml: line 1, column 10: tab used as indentation before \"?\"; indent with spaces"},
      {"role: a\n? \u00e9:\t|\n", "yaml: line 2, column 5: tab used as indentation before \"|\"; indent with spaces"},
      {"role: laptop\ntrust:\n  enabled: true\n  enabled: false\n",
       "yaml: line 4, column 3: mapping key \"enabled\" already defined at line 3"},
      {"role: a\nrole: b\n", "yaml: line 2, column 1: mapping key \"role\" already defined at line 1"},
      {"role:\n  name: laptop\n", "yaml: line 2, column 3: role: expected a text, found a mapping"},
      {"tls_dir: [a, b]\n", "yaml: line 1, column 10: tls_dir: expected a text, found a sequence"},
      {"trust:\n  enabled: maybe\n", "yaml: line 2, column 12: trust.enabled: cannot read \"maybe\" as a boolean"},
      {"manage_nebula: 1\n", "yaml: line 1, column 16: manage_nebula: cannot read \"1\" as a boolean"},
      {"update:\n  enabled: {a: 1}\n", "yaml: line 2, column 12: update.enabled: expected a boolean, found a mapping"},
      {"telemetry: metrics\n", "yaml: line 1, column 12: telemetry: expected a mapping, found a scalar"},
      {"- role: laptop\n", "yaml: line 1, column 1: expected a mapping at the top level, found a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sys::Result<Config> cfg = Decode(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), c.error);
  }
  sys::Result<Config> bad = Decode("role: [laptop\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("yaml: line ")) << bad.error().text();
}

// The counterpart of the refused tabs: a tab after the key's colon, inside a scalar or before a
// comment is accepted. In the row a, tab, dash, b the dash is part of the running text, and in -5
// no blank follows the dash, so neither is a block indicator.
TEST(ConfigDecodeTest, TabsSeparateWords) {
  const struct {
    const char* text;
    const char* role;
  } cases[] = {
      {"role:\tlaptop\n", "laptop"},
      {"role: a\t- b\n", "a\t- b"},
      {"role: x-\t?\n", "x-\t?"},
      {"role:\t-5\n", "-5"},
      {"role: \"a\tb\"\t# note\n", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeOK(c.text).Role, c.role);
  }
}

TEST(ConfigDecodeTest, AliasesAreFollowed) {
  // The anchor r hangs on an unknown key, whose value is not decoded yet can still be referred to.
  // The alias t hands the trust mapping to update, where enabled is stored under update's own
  // path.
  Config cfg = decodeOK("x: &r laptop\nrole: *r\ntrust: &t {enabled: off}\nupdate: *t\n");
  EXPECT_EQ(cfg.Role, "laptop");
  EXPECT_EQ(cfg.Update.Enabled, std::optional<bool>(false));
}

// The word yes turns a flag on in the file but not from the environment, where 1 and T do so in
// this table. The file says no, so a value that is not recognised shows up as false.
TEST(ConfigGettersTest, BooleanOverrides) {
  Config cfg = decodeOK("trust:\n  enabled: no\n");
  const struct {
    const char* env;  // nullptr: unset
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"T", true}, {"yes", false}, {"", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    cfg.Overrides = overridesFrom({{"FENLO_TRUST_ENABLED", c.env}});
    EXPECT_EQ(cfg.TrustEnabledEffective(), c.want);
  }
}

// With nothing in the record, management, updates and trust default to on and telemetry to off. An
// empty or unknown word in the environment leaves these defaults in place instead of counting as
// false: the empty FENLO_MANAGE_NEBULA still gives true.
TEST(ConfigGettersTest, BooleanDefaults) {
  Config cfg;
  cfg.Overrides = overridesFrom({{"FENLO_MANAGE_NEBULA", ""},
                                 {"FENLO_UPDATE_ENABLED", nullptr},
                                 {"FENLO_TELEMETRY_ENABLED", "bogus"},
                                 {"FENLO_TRUST_ENABLED", nullptr}});
  EXPECT_TRUE(cfg.ManageNebulaEffective());
  EXPECT_TRUE(cfg.UpdateEnabledEffective());
  EXPECT_FALSE(cfg.TelemetryEnabledEffective());
  EXPECT_TRUE(cfg.TrustEnabledEffective());
  cfg.Overrides = overridesFrom(
      {{"FENLO_MANAGE_NEBULA", "false"}, {"FENLO_UPDATE_ENABLED", "F"}, {"FENLO_TELEMETRY_ENABLED", "True"}});
  EXPECT_FALSE(cfg.ManageNebulaEffective());
  EXPECT_FALSE(cfg.UpdateEnabledEffective());
  EXPECT_TRUE(cfg.TelemetryEnabledEffective());
}

// The order of precedence is a valid level from the environment, then a valid level from the file,
// then the role's default if the file enables telemetry, and off otherwise. An unknown word is
// passed over: verbose in the environment leaves the file's metrics, and loud in the file falls
// through to the server's full.
TEST(ConfigGettersTest, TelemetryLevel) {
  const struct {
    const char* file;
    const char* env;  // FENLO_TELEMETRY_LEVEL, nullptr: unset
    const char* want;
  } cases[] = {
      {"telemetry: {level: System}", nullptr, "system"},
      {"telemetry: {level: ' full '}", nullptr, "full"},
      {"telemetry: {level: metrics}", "FULL", "full"},
      {"telemetry: {level: metrics}", "verbose", "metrics"},
      {"telemetry: {level: metrics}", " Off\t", "off"},
      {"telemetry: {level: loud, enabled: true}\nrole: server", nullptr, "full"},
      {"telemetry: {enabled: true}\nrole: server", nullptr, "full"},
      {"telemetry: {enabled: true}\nrole: laptop", nullptr, "metrics"},
      {"telemetry: {enabled: true}\nrole: cabinet", nullptr, "metrics"},
      {"telemetry: {enabled: false}\nrole: server", nullptr, "off"},
      {"role: server", nullptr, "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " env=" + (c.env ? c.env : "(unset)"));
    Config cfg = decodeOK(c.file);
    // The enabled variable is true in each case, yet rows whose file has enabled false or absent
    // still expect off: the fallback level follows the file's flag, not this override.
    cfg.Overrides = overridesFrom({{"FENLO_TELEMETRY_LEVEL", c.env}, {"FENLO_TELEMETRY_ENABLED", "true"}});
    EXPECT_EQ(cfg.TelemetryLevelEffective(), c.want);
    EXPECT_EQ(cfg.TelemetryLevelKindEffective(), ParseLevel(c.want));
  }
}

TEST(ConfigGettersTest, TextDefaults) {
  Config cfg;
  EXPECT_EQ(cfg.UpdateChannel(), "stable");
  EXPECT_EQ(cfg.DNSProbeName(), "mesh.fenlo.dev");
  cfg.Update.Channel = "nightly";
  cfg.Trust.DNSProbe = "probe.example";
  EXPECT_EQ(cfg.UpdateChannel(), "nightly");
  EXPECT_EQ(cfg.DNSProbeName(), "probe.example");

  cfg.NebulaIface = "fenlo0";
  EXPECT_EQ(cfg.CoreDNSIPEffective(), "100.64.0.1");
  EXPECT_EQ(cfg.NebulaServiceEffective(), "nebula-fenlo0.service");
  cfg.CoreDNSIP = "10.0.0.53";
  cfg.NebulaService = "nebula@config.service";
  EXPECT_EQ(cfg.CoreDNSIPEffective(), "10.0.0.53");
  EXPECT_EQ(cfg.NebulaServiceEffective(), "nebula@config.service");
}

TEST(ConfigOverridesTest, ComeFromTheEnvironmentGiven) {
  testing::FakeFileSystem fs;
  fs.Add("/c.yaml", "role: laptop\ntelemetry: {enabled: true}\n");
  auto cfg = Load(fs, "/c.yaml", sys::Environment{{"FENLO_TELEMETRY_ENABLED", "0"}, {"FENLO_TELEMETRY_LEVEL", "FULL"}});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_FALSE((*cfg)->TelemetryEnabledEffective());
  EXPECT_EQ((*cfg)->TelemetryLevelEffective(), "full");
  auto plain = Parse("role: laptop\ntelemetry: {enabled: true}\n", sys::Environment());
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->TelemetryEnabledEffective());
  EXPECT_EQ((*plain)->TelemetryLevelEffective(), "metrics");
}

TEST(ConfigGettersTest, LevelsAreTrimmedAndLowerCasedAndOthersIgnored) {
  struct Case {
    std::string fileLevel;
    std::string envLevel;
    std::string want;
  } cases[] = {
      {"", "  METRICS\n", "metrics"},
      {"  FULL\n", "", "full"},
      {"system", "met rics", "system"},
      {"system", "", "system"},
      {"met rics", "", "full"},  // the role's default, enabled in the file
  };
  // Blanks are trimmed at the ends only, so met rics with a blank inside is not a level. The last
  // row has no usable level on either side and therefore reaches the server role's default, full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileLevel + "|" + c.envLevel);
    Config plain;
    plain.Role = "server";
    plain.Telemetry.Enabled = true;
    plain.Telemetry.Level = c.fileLevel;
    plain.Overrides = ReadOverrides(sys::Environment{{"FENLO_TELEMETRY_LEVEL", c.envLevel}});
    EXPECT_EQ(plain.TelemetryLevelEffective(), c.want);
  }
}

// Every word of ValidLevels reads as its level and is written back the
// same; the value and the text the getters give agree.
TEST(ConfigGettersTest, LevelsReadAndWriteAsTheirWords) {
  const TelemetryLevel levels[] = {TelemetryLevel::kOff, TelemetryLevel::kMetrics, TelemetryLevel::kSystem,
                                   TelemetryLevel::kFull};
  // Must come before the loop, which pairs both lists by index and would read past the end of
  // levels if a word were added to ValidLevels alone.
  ASSERT_EQ(std::size(levels), ValidLevels.size());
  for (size_t i = 0; i < ValidLevels.size(); ++i) {
    SCOPED_TRACE(ValidLevels[i]);
    EXPECT_EQ(LevelName(levels[i]), ValidLevels[i]);
    EXPECT_EQ(ParseLevel(ValidLevels[i]), levels[i]);
    std::string shouted = " " + ValidLevels[i] + "\t";
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ParseLevel(shouted), levels[i]);

    Config cfg;
    cfg.Overrides = overridesFrom({{"FENLO_TELEMETRY_LEVEL", shouted.c_str()}});
    EXPECT_EQ(cfg.TelemetryLevelKindEffective(), levels[i]);
    EXPECT_EQ(cfg.TelemetryLevelEffective(), ValidLevels[i]);
  }
  for (const char* other : {"", "verbose", "of f", "fulll", "none"}) EXPECT_EQ(ParseLevel(other), std::nullopt) << other;
}

TEST(DecodeLimitsTest, SizeAndNestingAreBounded) {
  // The text before the brackets is ten characters long, so the 65th bracket stands at column 75,
  // where the refusal points.
  const auto nested = [](int depth) { return "rotation: " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  sys::Result<Config> deep = Decode(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "yaml: line 1, column 75: nested deeper than 64 levels");
  sys::Result<Config> within = Decode(nested(63));
  ASSERT_FALSE(within);  // not a valid rotation section, but not refused for its depth
  EXPECT_EQ(within.error().text().find("nested deeper"), std::string::npos) << within.error().text();

  // The 13 bytes of the role line plus 1048576 of padding make the 1048589 in the message. Decode
  // thus keeps a size limit of its own, without Load.
  sys::Result<Config> big = Decode("role: laptop\n" + std::string(1 << 20, '#'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "yaml: 1048589 bytes is more than the 1048576 a configuration may hold");
}

}  // namespace
}  // namespace fenlo::config
