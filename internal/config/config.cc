#include "internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/config/decode.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"

namespace fenlo::config {
namespace {

// An override applies only when the variable holds one of the twelve texts;
// anything else, the empty text included, is ignored without a message.
std::optional<bool> envBool(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parseBoolText(value);
}

bool effectiveBool(const char* env, const std::optional<bool>& field, bool fallback) {
  if (std::optional<bool> v = envBool(env)) return *v;
  return field.value_or(fallback);
}

}  // namespace

std::optional<bool> parseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

std::string normalizeLevel(std::string_view text) {
  std::string level(sys::TrimSpace(text));
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(ValidLevels.begin(), ValidLevels.end(), level) == ValidLevels.end()) return {};
  return level;
}

sys::Status validate(const Config& cfg) {
  if (cfg.Role.empty()) return sys::Error("config: role is required");
  if (std::find(ValidRoles.begin(), ValidRoles.end(), cfg.Role) != ValidRoles.end()) return sys::Ok();
  return sys::Error(
      fmt::format("config: invalid role {}, must be one of {}", sys::Quote(cfg.Role), sys::FormatList(ValidRoles)));
}

sys::Result<std::unique_ptr<Config>> Load(sys::FileSystem& fs, const std::string& path) {
  std::string text = TRY(fs.ReadFile(path));
  return Parse(text);
}

sys::Result<std::unique_ptr<Config>> Parse(std::string_view text) {
  Config cfg = TRY(Decode(text));
  TRY(validate(cfg));
  return std::make_unique<Config>(std::move(cfg));
}

bool Config::ManageNebulaEffective() const { return effectiveBool("FENLO_MANAGE_NEBULA", ManageNebula, true); }
bool Config::UpdateEnabledEffective() const { return effectiveBool("FENLO_UPDATE_ENABLED", Update.Enabled, true); }
bool Config::TelemetryEnabledEffective() const {
  return effectiveBool("FENLO_TELEMETRY_ENABLED", Telemetry.Enabled, false);
}
bool Config::TrustEnabledEffective() const { return effectiveBool("FENLO_TRUST_ENABLED", Trust.Enabled, true); }

std::string Config::UpdateChannel() const { return Update.Channel.empty() ? "stable" : Update.Channel; }

std::string Config::DNSProbeName() const { return Trust.DNSProbe.empty() ? fleet::MeshDomain : Trust.DNSProbe; }

std::string Config::TelemetryLevelEffective() const {
  const char* env = std::getenv("FENLO_TELEMETRY_LEVEL");
  if (std::string level = normalizeLevel(env != nullptr ? env : ""); !level.empty()) return level;
  if (std::string level = normalizeLevel(Telemetry.Level); !level.empty()) return level;
  // Only the file's switch counts here, not FENLO_TELEMETRY_ENABLED.
  if (!Telemetry.Enabled.value_or(false)) return "off";
  return telemetryRoleDefault();
}

std::string Config::telemetryRoleDefault() const { return Role == "server" ? "full" : "metrics"; }

}  // namespace fenlo::config
