// Random file, random keys and values for the `config set` editor. It must
// never crash; a refusal must be one of its two kinds; and every edit it
// accepts must read back with the values set and every other setting of
// the file unchanged (files with aliases excepted: there a value can be
// shared, which `config set` checks for separately), and applying the same
// edit again must change nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/decode.h"
#include "internal/config/yaml_edit.h"
#include "internal/config/yaml_tree.h"

namespace {

using fenlo::config::Setting;
using fenlo::config::ValueKind;

struct keyChoice {
  const char* path;
  ValueKind kind;
};

constexpr keyChoice kKeys[] = {
    {"provision_url", ValueKind::kText},
    {"role", ValueKind::kText},
    {"telemetry.level", ValueKind::kText},
    {"telemetry.prometheus_remote_write", ValueKind::kText},
    {"telemetry.loki_push", ValueKind::kText},
    {"telemetry.journal_max_age", ValueKind::kText},
    {"update.channel", ValueKind::kText},
    {"update.enabled", ValueKind::kBool},
    {"trust.enabled", ValueKind::kBool},
    {"trust.dns_probe", ValueKind::kText},
    // Paths the record does not know, nested or not.
    {"x_extra", ValueKind::kText},
    {"telemetry.x_extra", ValueKind::kText},
    {"x_section.x_key", ValueKind::kText},
};

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- text ---\n%s\n------------\n", what, text.c_str());
  std::abort();
}

bool hasAlias(const fenlo::config::yamlTree& tree) {
  for (const fenlo::config::yamlNode& node : tree.nodes) {
    if (node.kind == fenlo::config::yamlKind::kAlias) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Setting> settings;
  size_t count = in.ConsumeIntegralInRange<size_t>(1, 3);
  for (size_t i = 0; i < count; ++i) {
    const keyChoice& key = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
    std::string value = key.kind == ValueKind::kBool ? (in.ConsumeBool() ? "true" : "false")
                                                      : in.ConsumeRandomLengthString(40);
    if (value.empty()) value = "v";
    settings.push_back({key.path, value, key.kind});
  }
  std::string file = in.ConsumeRemainingBytesAsString();

  fenlo::sys::Result<std::string> out = fenlo::config::EditYAML(file, settings);
  if (!out) {
    bool syntax = out.error().Is(fenlo::config::ErrYAMLSyntax);
    if (!syntax && !out.error().Is(fenlo::config::ErrEdit)) fail("refusal of an unknown kind", file);
    if (syntax && fenlo::config::parseYAML(file)) fail("syntax error for a readable file", file);
    return 0;
  }

  fenlo::sys::Result<fenlo::config::yamlTree> tree = fenlo::config::parseYAML(file);
  fenlo::sys::Result<fenlo::config::Config> before = fenlo::config::Decode(file);
  if (before && tree && !hasAlias(*tree)) {
    fenlo::sys::Result<fenlo::config::Config> after = fenlo::config::Decode(*out);
    if (!after) fail(("edited file no longer decodes: " + after.error().text()).c_str(), *out);
    fenlo::config::Config expected = *before;
    for (const Setting& s : settings) {
      if (std::optional<fenlo::config::FieldRef> field = fenlo::config::FieldByPath(expected, s.path)) {
        if (field->text != nullptr) *field->text = s.value;
        if (field->flag != nullptr) *field->flag = s.value == "true";
      }
    }
    if (!(expected == *after)) fail("decoded record differs from the one expected", *out);
  }

  fenlo::sys::Result<std::string> again = fenlo::config::EditYAML(*out, settings);
  if (!again || *again != *out) fail("the same edit applied twice changed the file again", *out);
  return 0;
}
