/*
 * Turns configuration text and the environment into a checked Config, and works out the effective
 * values from it. Load reads the file and passes the text to Parse, which decodes, validates and
 * then attaches the overrides; the first error ends the load. Overrides are kept beside the file's
 * values instead of replacing them, and the getters combine the two on each call.
 */
#include "internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/config/decode.h"
#include "internal/config/yaml_tree.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"

namespace fenlo::config {
namespace {

// An override applies only when the variable holds one of the twelve texts;
// anything else, the empty text included, is ignored without a message.
std::optional<bool> envBool(const sys::Environment& env, const char* name) {
  std::optional<std::string> value = env.Get(name);
  if (!value) return std::nullopt;
  return ParseBoolText(*value);
}

// The one validation rule: a role, and one of ValidRoles.
sys::Status validate(const Config& cfg) {
  if (cfg.Role.empty()) return sys::Error("config: role is required");
  if (std::find(ValidRoles.begin(), ValidRoles.end(), cfg.Role) != ValidRoles.end()) return sys::Ok();
  return sys::Error(
      fmt::format("config: invalid role {}, must be one of {}", sys::Quote(cfg.Role), sys::FormatList(ValidRoles)));
}

}  // namespace

std::optional<bool> ParseBoolText(std::string_view text) {
  // Exact matches only: "yes", "on", "tRUE" or " true" with a blank give nothing, which is
  // different from false.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

std::optional<TelemetryLevel> ParseLevel(std::string_view text) {
  std::string word(sys::TrimSpace(text));
  // Taking unsigned char matters, as tolower is undefined for negative values, which bytes above
  // 127 can be in a plain char.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = std::find(ValidLevels.begin(), ValidLevels.end(), word);
  if (found == ValidLevels.end()) return std::nullopt;
  // The index in ValidLevels becomes the enum value, so both must keep the same order. " System "
  // is trimmed and lowered to "system", found at index 2, and gives kSystem.
  return static_cast<TelemetryLevel>(found - ValidLevels.begin());
}

std::string_view LevelName(TelemetryLevel level) { return ValidLevels[static_cast<size_t>(level)]; }

Overrides ReadOverrides(const sys::Environment& env) {
  return Overrides{
      .ManageNebula = envBool(env, "FENLO_MANAGE_NEBULA"),
      .UpdateEnabled = envBool(env, "FENLO_UPDATE_ENABLED"),
      .TelemetryEnabled = envBool(env, "FENLO_TELEMETRY_ENABLED"),
      .TrustEnabled = envBool(env, "FENLO_TRUST_ENABLED"),
      .TelemetryLevel = ParseLevel(env.Value("FENLO_TELEMETRY_LEVEL")),
  };
}

sys::Result<std::unique_ptr<Config>> Load(sys::FileSystem& fs, const std::string& path, const sys::Environment& env) {
  std::string text = TRY(ReadText(fs, path));
  return Parse(text, env);
}

sys::Result<std::unique_ptr<Config>> Parse(std::string_view text, const sys::Environment& env) {
  Config cfg = TRY(Decode(text));
  TRY(validate(cfg));
  // Set after validation, so the environment cannot make a file with a bad role pass, nor a good
  // one fail.
  cfg.Overrides = ReadOverrides(env);
  return std::make_unique<Config>(std::move(cfg));
}

// An override that is set wins even when it is false: override false with file value true gives
// false. The default true applies only when both are empty.
bool Config::ManageNebulaEffective() const { return Overrides.ManageNebula.value_or(ManageNebula.value_or(true)); }
bool Config::UpdateEnabledEffective() const { return Overrides.UpdateEnabled.value_or(Update.Enabled.value_or(true)); }
bool Config::TelemetryEnabledEffective() const {
  // Unlike the other three switches, telemetry is off unless something turns it on.
  return Overrides.TelemetryEnabled.value_or(Telemetry.Enabled.value_or(false));
}
bool Config::TrustEnabledEffective() const { return Overrides.TrustEnabled.value_or(Trust.Enabled.value_or(true)); }

std::string Config::CoreDNSIPEffective() const { return CoreDNSIP.empty() ? DefaultCoreDNSIP : CoreDNSIP; }

std::string Config::NebulaServiceEffective() const {
  // An interface named nebula0 gives "nebula-nebula0.service".
  return NebulaService.empty() ? "nebula-" + NebulaIface + ".service" : NebulaService;
}

std::string Config::UpdateChannel() const { return Update.Channel.empty() ? "stable" : Update.Channel; }

std::string Config::DNSProbeName() const { return Trust.DNSProbe.empty() ? fleet::MeshDomain : Trust.DNSProbe; }

TelemetryLevel Config::TelemetryLevelKindEffective() const {
  if (Overrides.TelemetryLevel) return *Overrides.TelemetryLevel;
  // An unknown level in the file is passed over like an empty one, and the decision falls to the
  // switch below.
  if (std::optional<TelemetryLevel> level = ParseLevel(Telemetry.Level)) return *level;
  // Only the file's switch counts here, not FENLO_TELEMETRY_ENABLED.
  if (!Telemetry.Enabled.value_or(false)) return TelemetryLevel::kOff;
  return telemetryRoleDefault();
}

std::string Config::TelemetryLevelEffective() const { return std::string(LevelName(TelemetryLevelKindEffective())); }

TelemetryLevel Config::telemetryRoleDefault() const {
  // Of the valid roles, cabinet and laptop get metrics only.
  return Role == "server" ? TelemetryLevel::kFull : TelemetryLevel::kMetrics;
}

}  // namespace fenlo::config
