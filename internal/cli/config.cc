/*
 * Reads and edits fenlo.yaml for `fenlo config get` and `fenlo config set`. `get` prints the
 * file's text without decoding it. `set` passes its arguments through parsePairs, which checks
 * them against settableKeys, and then to applyConfigSet, which edits the text under a lock and
 * decodes the result before replacing the file. The later steps rely on the earlier ones:
 * toSettings looks keys up without a check of its own, and expectedAfter relies on toSettings
 * having normalised the booleans. Both subcommands share one path string, filled in when the
 * command line is parsed.
 */
#include "internal/cli/config.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

#include <ostream>

#include "internal/config/config.h"
#include "internal/config/decode.h"
#include "internal/config/yaml_edit.h"
#include "internal/config/yaml_tree.h"
#include "internal/daemon/duration.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"

namespace fenlo::cli {

// The kind picks the check in validateValue; a "str" gets no check beyond being non-empty. A key
// added here must also be known to config::FieldByPath, because expectedAfter dereferences its
// result unchecked, and needs its own line in setLongDescription.
const std::map<std::string, configKey> settableKeys{
    {"provision_url", {"str", {}}},
    {"role", {"enum", config::ValidRoles}},
    {"telemetry.level", {"enum", config::ValidLevels}},
    {"telemetry.prometheus_remote_write", {"str", {}}},
    {"telemetry.loki_push", {"str", {}}},
    {"telemetry.journal_max_age", {"str", {}}},
    {"update.channel", {"enum", {"stable", "beta"}}},
    {"update.enabled", {"bool", {}}},
    {"trust.enabled", {"bool", {}}},
    {"trust.dns_probe", {"str", {}}},
    {"daemon.period", {"duration", {}}},
    {"daemon.cycle_limit", {"duration", {}}},
};

namespace {


// Fixed on purpose rather than generated from settableKeys: the order and
// hints are written for people.
std::string setLongDescription() {
  const std::pair<const char*, std::string> lines[] = {
      {"role", "laptop | server | cabinet"},
      {"provision_url", fmt::format("e.g. {}", fleet::DefaultProvisionURL)},
      {"telemetry.level", "off | metrics | system | full"},
      {"telemetry.prometheus_remote_write", "e.g. http://100.64.20.21:9090/api/v1/write"},
      {"telemetry.loki_push", "e.g. http://100.64.20.21:3100/loki/api/v1/push"},
      {"telemetry.journal_max_age", "e.g. 12h"},
      {"update.channel", "stable | beta"},
      {"update.enabled", "true | false"},
      {"trust.enabled", "true | false"},
      {"trust.dns_probe", fmt::format("e.g. {}", fleet::MeshDomain)},
      {"daemon.period", "e.g. 6h (between the daemon's cycles)"},
      {"daemon.cycle_limit", "e.g. 1h (the most one cycle may take)"},
  };
  std::string out = "Set one or more fenlo.yaml keys without disturbing the rest of the file.\n\nSettable keys:\n";
  // The longest key, telemetry.prometheus_remote_write, has 33 characters, so a width of 37 leaves
  // at least four spaces before each hint.
  for (const auto& [key, hint] : lines) out += fmt::format("  {:<37}{}\n", key, hint);
  out += "\nExample:\n  fenlo config set telemetry.level=system update.channel=beta";
  return out;
}

// Since nothing is decoded here, a file with broken YAML can still be printed and looked at. Only
// a missing file gets a message of its own; other read errors are passed on as they are.
sys::Status runGet(std::ostream& out, sys::FileSystem& files, const std::string& path) {
  sys::Result<std::string> text = config::ReadText(files, path);
  if (!text) {
    if (text.error().Is(sys::ErrNotExist)) return sys::Error(fmt::format("no config at {}", path));
    return std::move(text).error();
  }
  // Anyone who could write the file may have put controls in it for the
  // terminal of whoever reads it; a valid YAML file has none but tab and
  // line breaks, which stay.
  out << sys::EscapeControls(*text) << std::flush;
  return sys::Ok();
}

// All arguments are parsed before the file is touched, so one bad pair means none is written. The
// tick lines come after the replace has succeeded and show the value as given: `update.enabled=1`
// is reported as 1 although the file gets true.
sys::Status runSet(std::ostream& out, sys::FileSystem& files, const std::string& path,
                   const std::vector<std::string>& args, const std::string& tickMark) {
  if (args.empty()) return sys::Error(fmt::format("requires at least {} arg(s), only received {}", 1, 0));
  std::vector<detail::kvPair> pairs = TRY(detail::parsePairs(args));
  TRY(detail::applyConfigSet(files, path, pairs));
  for (const detail::kvPair& pair : pairs) out << fmt::format("{} {} = {}\n", tickMark, pair.key, pair.value);
  out << fmt::format("\nwrote {} — takes effect on the next agent cycle (or restart fenlo-agentd).\n", path);
  return sys::Ok();
}

// Keys must be in settableKeys, since at() throws for others; parsePairs ensures this for the
// command, and a direct caller of applyConfigSet must do so itself.
std::vector<config::Setting> toSettings(const std::vector<detail::kvPair>& pairs) {
  std::vector<config::Setting> settings;
  for (const detail::kvPair& pair : pairs) {
    config::Setting s{pair.key, pair.value, config::ValueKind::kText};
    if (settableKeys.at(pair.key).kind == "bool") {
      // Every accepted boolean text is written as YAML's own true or false,
      // so "1" or "t" cannot end up as text that no longer reads as a boolean.
      s.kind = config::ValueKind::kBool;
      // validateValue has already refused text that is no boolean, so pairs from parsePairs do not
      // reach the fallback to false.
      s.value = config::ParseBoolText(pair.value).value_or(false) ? "true" : "false";
    }
    settings.push_back(std::move(s));
  }
  return settings;
}

// The record the edit should produce from the old one: the old fields with
// only the set keys changed.
config::Config expectedAfter(config::Config before, const std::vector<config::Setting>& settings) {
  // Settings are applied in order, so a repeated key ends with its last value: role=laptop
  // followed by role=server expects server. The record is taken by value, which leaves the
  // caller's copy unchanged.
  for (const config::Setting& s : settings) {
    config::FieldRef field = *config::FieldByPath(before, s.path);
    if (field.text != nullptr) *field.text = s.value;
    // Comparing with "true" is enough because toSettings has already reduced spellings such as "T"
    // or "1" to true or false.
    if (field.flag != nullptr) *field.flag = s.value == "true";
  }
  return before;
}

sys::Status validateValue(const std::string& key, const std::string& value, const configKey& entry) {
  // This comes before the checks by kind, so it holds for "str" keys too: `set` cannot be used to
  // blank a key.
  if (value.empty()) return sys::Error(fmt::format("{}: value must not be empty", key));
  if (entry.kind == "bool" && !config::ParseBoolText(value)) {
    return sys::Error(fmt::format("{}: {} is not a boolean (true|false)", key, sys::Quote(value)));
  }
  if (entry.kind == "duration") {
    const std::optional<std::chrono::nanoseconds> parsed = daemon::ParseDuration(value);
    // Zero and negative durations parse but are refused here: "0s" has a count of 0 and "-1m" a
    // count below it. "soon" does not parse at all, and testing that first keeps the empty
    // optional from being dereferenced.
    if (!parsed || parsed->count() <= 0) {
      return sys::Error(fmt::format("{}: {} is not a positive duration (e.g. 30m, 6h)", key, sys::Quote(value)));
    }
  }
  // The match is exact, including case: "Beta" is refused where "beta" is allowed.
  if (entry.kind == "enum" && std::find(entry.enum_.begin(), entry.enum_.end(), value) == entry.enum_.end()) {
    return sys::Error(fmt::format("{}: {} must be one of {}", key, sys::Quote(value), sys::FormatList(entry.enum_)));
  }
  return sys::Ok();
}

}  // namespace

// Stops at the first bad argument and returns its error alone. Repeated keys are kept in the order
// given, which lets the last one win later.
sys::Result<std::vector<detail::kvPair>> detail::parsePairs(const std::vector<std::string>& args) {
  std::vector<detail::kvPair> pairs;
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return sys::Error(fmt::format("expected KEY=VALUE, got {}", sys::Quote(arg)));
    detail::kvPair pair{std::string(sys::TrimSpace(std::string_view(arg).substr(0, eq))),
                std::string(sys::TrimSpace(std::string_view(arg).substr(eq + 1)))};
    auto entry = settableKeys.find(pair.key);
    if (entry == settableKeys.end()) {
      return sys::Error(
          fmt::format("unknown key {} (run `fenlo config set --help` for the list)", sys::Quote(pair.key)));
    }
    TRY(validateValue(pair.key, pair.value, entry->second));
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

sys::Status detail::applyConfigSet(sys::FileSystem& files, const std::string& path,
                                   const std::vector<kvPair>& pairs) {
  // Read, edit and replace under one lock, so two `config set` at once both
  // land instead of the later one writing over the earlier one's edit.
  TRY(files.MkdirAll(sys::Dir(path)));
  // The directory has to exist before the lock file can be made in it. The lock is a file beside
  // the configuration, so replacing the configuration does not disturb it, and it is held until
  // this function returns.
  std::unique_ptr<sys::FileLock> lock = TRY(files.Lock(path + ".lock", std::chrono::seconds(10)));
  std::string original;
  // A missing file counts as empty text, so `set` can create it. Other read errors must stop here,
  // or a file that could not be read would be replaced by one holding just the new keys.
  if (sys::Result<std::string> read = config::ReadText(files, path)) {
    original = std::move(*read);
  } else if (!read.error().Is(sys::ErrNotExist)) {
    return std::move(read).error();
  }
  std::vector<config::Setting> settings = toSettings(pairs);
  sys::Result<std::string> merged = config::EditYAML(original, settings);
  if (!merged) {
    if (merged.error().Is(config::ErrYAMLSyntax)) return sys::Error::Wrap("parse " + path, std::move(merged).error());
    return sys::Error::Wrap("encode config", std::move(merged).error());
  }
  // The whole merged text has to decode, not just the edited keys: setting trust.dns_probe fails
  // while trust.enabled still reads "maybe".
  sys::Result<config::Config> after = config::Decode(*merged);
  if (!after) return sys::Error::Wrap("merged config no longer parses", std::move(after).error());
  // A value shared through an anchor would change elsewhere too; refuse
  // rather than silently alter settings nobody asked to change.
  if (sys::Result<config::Config> before = config::Decode(original)) {
    // With `update: &u` and `trust: *u`, setting update.enabled=false would turn trust.enabled off
    // as well; the expected record still has it on, so the two differ. The comparison is skipped
    // when the old text does not decode, which leaves room to replace the very value that was
    // wrong.
    if (expectedAfter(*before, settings) != *after) {
      return sys::Error("encode config: the edit would also change other settings (a value shared by an anchor?)");
    }
  }
  TRY(files.MkdirAll(sys::Dir(path)));
  // This is the one step that changes the file at path, so each error return above leaves it as it
  // was.
  return files.AtomicReplace(path, *merged, 0644);
}

Command newConfigCmd(const Styles& styles, sys::FileSystem& files) {
  Command cmd = newCommand("config", fmt::format("Inspect or change {}", config::DefaultPath));
  // The option writes into this string when arguments are parsed, and the run functions read it
  // later. Their shared ownership keeps it alive after this function returns.
  auto path = std::make_shared<std::string>(config::DefaultPath);
  cmd.app->add_option("--config", *path, "path to fenlo.yaml")->capture_default_str();

  Command get = newCommand("get", "Print the current config");
  // Arguments are ignored; taking them here also keeps them from falling
  // through to the parent, which would refuse them.
  ignorePositionals(get);
  // Lets --config be given after the subcommand as well as before it: `config get --config
  // /x.yaml` hands the option up to the parent.
  get.app->fallthrough();
  get.run = [&files, path](const Invocation& io) { return runGet(io.out, files, *path); };

  Command set = newCommand("set", "Set one or more config keys (merges, preserving the rest of the file)");
  set.app->footer(setLongDescription());
  set.app->fallthrough();
  auto args = std::make_shared<std::vector<std::string>>();
  // Not marked as required, so an empty list reaches runSet, which words the error itself.
  set.app->add_option("KEY=VALUE", *args, "settings to change");
  set.run = [&files, path, args, tick = styles.tickMark](const Invocation& io) {
    return runSet(io.out, files, *path, *args, tick);
  };

  for (Command* child : {&get, &set}) {
    // The app must be registered before the child is moved into children, because the move takes
    // its app pointer along.
    cmd.app->add_subcommand(child->app);
    cmd.children.push_back(std::move(*child));
  }
  return cmd;
}

}  // namespace fenlo::cli
