/*
 * Turns YAML text into a Config and maps dotted key paths to the record's fields. Decode parses
 * the text, takes the root of the first document and lets decoder walk it, going into the known
 * sections and looking up other keys through FieldByPath. One path table ties keys to fields, so
 * decoding and outside callers of FieldByPath agree on the names. Null values leave a field
 * untouched, and the first error ends the walk.
 */
#include "internal/config/decode.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>

#include "internal/config/yaml_tree.h"
#include "internal/sys/text.h"

namespace fenlo::config {
namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

struct fieldEntry {
  std::string_view path;
  std::function<FieldRef(Config&)> get;
};

// The size must equal the number of rows: a larger one compiles but leaves rows with an empty path
// and an empty std::function, which throws when called. A row hands out pointers into the Config
// it is given, so one table serves different records.
const std::array<fieldEntry, 23>& fieldTable() {
  static const std::array<fieldEntry, 23> table{{
      {"provision_url", [](Config& c) { return FieldRef{&c.ProvisionURL}; }},
      {"role", [](Config& c) { return FieldRef{&c.Role}; }},
      {"state_dir", [](Config& c) { return FieldRef{&c.StateDir}; }},
      {"tls_dir", [](Config& c) { return FieldRef{&c.TLSDir}; }},
      {"nebula_dir", [](Config& c) { return FieldRef{&c.NebulaDir}; }},
      {"manage_nebula", [](Config& c) { return FieldRef{nullptr, &c.ManageNebula}; }},
      {"nebula_iface", [](Config& c) { return FieldRef{&c.NebulaIface}; }},
      {"coredns_ip", [](Config& c) { return FieldRef{&c.CoreDNSIP}; }},
      {"nebula_service", [](Config& c) { return FieldRef{&c.NebulaService}; }},
      {"rotation.interval", [](Config& c) { return FieldRef{&c.Rotation.Interval}; }},
      {"rotation.renew_before", [](Config& c) { return FieldRef{&c.Rotation.RenewBefore}; }},
      {"update.enabled", [](Config& c) { return FieldRef{nullptr, &c.Update.Enabled}; }},
      {"update.channel", [](Config& c) { return FieldRef{&c.Update.Channel}; }},
      {"update.interval", [](Config& c) { return FieldRef{&c.Update.Interval}; }},
      {"telemetry.enabled", [](Config& c) { return FieldRef{nullptr, &c.Telemetry.Enabled}; }},
      {"telemetry.level", [](Config& c) { return FieldRef{&c.Telemetry.Level}; }},
      {"telemetry.prometheus_remote_write", [](Config& c) { return FieldRef{&c.Telemetry.PrometheusRemoteWrite}; }},
      {"telemetry.loki_push", [](Config& c) { return FieldRef{&c.Telemetry.LokiPush}; }},
      {"telemetry.journal_max_age", [](Config& c) { return FieldRef{&c.Telemetry.JournalMaxAge}; }},
      {"trust.enabled", [](Config& c) { return FieldRef{nullptr, &c.Trust.Enabled}; }},
      {"trust.dns_probe", [](Config& c) { return FieldRef{&c.Trust.DNSProbe}; }},
      {"daemon.period", [](Config& c) { return FieldRef{&c.Daemon.Period}; }},
      {"daemon.cycle_limit", [](Config& c) { return FieldRef{&c.Daemon.CycleLimit}; }},
  }};
  return table;
}

// A new dotted prefix in fieldTable must be named here too; otherwise its top-level key matches no
// path and the whole section is silently ignored.
bool isSection(std::string_view name) {
  return name == "rotation" || name == "update" || name == "telemetry" || name == "trust" || name == "daemon";
}

sys::Error errorAt(const yamlNode& node, std::string_view what) {
  return sys::Error(fmt::format("yaml: line {}, column {}: {}", node.line, node.column, what));
}

std::string_view kindName(const yamlNode& node) {
  switch (node.kind) {
    case yamlKind::kMapping: return "a mapping";
    case yamlKind::kSequence: return "a sequence";
    default: return "a scalar";
  }
}

bool isNull(const yamlNode& node) {
  if (node.kind != yamlKind::kScalar) return false;
  if (node.tag == kNullTag) return true;
  // Quotes turn null into the four-letter text; only a plain, untagged scalar is null by its
  // wording.
  return node.style == yamlStyle::kPlain && node.tag.empty() && isNullText(node.text);
}

class decoder {
 public:
  explicit decoder(const yamlTree& tree) : tree_(tree) {}

  // Children alternate key and value, hence the step of two. The call recurses one level at most,
  // since sections are recognised under an empty prefix only.
  sys::Status mapping(int index, const std::string& prefix, Config& cfg) {
    const yamlNode& map = tree_.at(index);
    std::map<std::string, int> seen;  // key text -> line
    for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const yamlNode& key = tree_.at(tree_.resolve(map.children[i]));
      if (key.kind != yamlKind::kScalar) continue;
      // Runs before the field lookup, so an unknown key given twice is refused as well. The map
      // belongs to one call, so enabled may appear in both update and trust.
      auto [where, added] = seen.emplace(key.text, key.line);
      if (!added) {
        return errorAt(key, fmt::format("mapping key {} already defined at line {}", sys::Quote(key.text),
                                        where->second));
      }
      int valueIndex = tree_.resolve(map.children[i + 1]);
      const yamlNode& value = tree_.at(valueIndex);
      std::string path = prefix.empty() ? key.text : prefix + "." + key.text;
      if (prefix.empty() && isSection(key.text)) {
        if (isNull(value)) continue;
        if (value.kind != yamlKind::kMapping) {
          return errorAt(value, fmt::format("{}: expected a mapping, found {}", path, kindName(value)));
        }
        TRY(mapping(valueIndex, path, cfg));
        continue;
      }
      std::optional<FieldRef> field = FieldByPath(cfg, path);
      if (!field) continue;
      // FieldRef carries one pointer, so a missing text pointer means the flag pointer is set.
      TRY(field->text != nullptr ? text(value, path, *field->text) : flag(value, path, *field->flag));
    }
    return sys::Ok();
  }

 private:
  sys::Status text(const yamlNode& value, const std::string& path, std::string& out) {
    if (isNull(value)) return sys::Ok();
    if (value.kind != yamlKind::kScalar) {
      return errorAt(value, fmt::format("{}: expected a text, found {}", path, kindName(value)));
    }
    // A scalar is taken as written, so an unquoted 5 becomes the text 5, and blanks and case in
    // quoted text are kept.
    out = value.text;
    return sys::Ok();
  }

  sys::Status flag(const yamlNode& value, const std::string& path, std::optional<bool>& out) {
    if (isNull(value)) return sys::Ok();
    if (value.kind != yamlKind::kScalar) {
      return errorAt(value, fmt::format("{}: expected a boolean, found {}", path, kindName(value)));
    }
    std::optional<bool> parsed = parseFileBool(value.text);
    if (!parsed) return errorAt(value, fmt::format("{}: cannot read {} as a boolean", path, sys::Quote(value.text)));
    out = parsed;
    return sys::Ok();
  }

  const yamlTree& tree_;
};

}  // namespace

// The returned pointers lead into cfg and hold only as long as it does.
std::optional<FieldRef> FieldByPath(Config& cfg, std::string_view path) {
  for (const fieldEntry& entry : fieldTable()) {
    if (entry.path == path) return entry.get(cfg);
  }
  return std::nullopt;
}

// Matches whole spellings exactly, so yEs and 1 give nothing. One index runs over both arrays,
// which must therefore keep equal length.
std::optional<bool> parseFileBool(std::string_view text) {
  static const std::array<std::string_view, 11> kTrue{"true", "True", "TRUE", "y",  "Y", "yes",
                                                      "Yes",  "YES",  "on",   "On", "ON"};
  static const std::array<std::string_view, 11> kFalse{"false", "False", "FALSE", "n",   "N", "no",
                                                       "No",    "NO",    "off",   "Off", "OFF"};
  for (size_t i = 0; i < kTrue.size(); ++i) {
    if (text == kTrue[i]) return true;
    if (text == kFalse[i]) return false;
  }
  return std::nullopt;
}

sys::Result<Config> Decode(std::string_view text) {
  yamlTree tree = TRY(parseYAML(text));
  Config cfg;
  if (tree.documents.empty() || tree.documents.front().root < 0) return cfg;
  int root = tree.resolve(tree.documents.front().root);
  const yamlNode& node = tree.at(root);
  // Must come before the kind check: a null root is a scalar and would otherwise be refused
  // instead of giving the empty record.
  if (isNull(node)) return cfg;
  if (node.kind != yamlKind::kMapping) {
    return errorAt(node, fmt::format("expected a mapping at the top level, found {}", kindName(node)));
  }
  TRY(decoder(tree).mapping(root, "", cfg));
  return cfg;
}

}  // namespace fenlo::config
