#pragma once
// The config module owns the agent configuration: the record that
// /etc/fenlo/fenlo.yaml decodes into, its loader with the one validation rule,
// the fixed lists of roles and telemetry levels, and the getters that turn
// optional or empty fields into effective values (some overridable from the
// environment). It holds no state; callers pass the path to load, normally
// DefaultPath.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/yaml_tree.h"
#include "internal/sys/environment.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::config {

// Where the agent's configuration lives unless a command is told otherwise.
inline constexpr const char* DefaultPath = "/etc/fenlo/fenlo.yaml";

// Printed by messages in this order.
inline const std::vector<std::string> ValidRoles{"server", "cabinet", "laptop"};
inline const std::vector<std::string> ValidLevels{"off", "metrics", "system", "full"};

// The telemetry levels, in the order of ValidLevels: text is read into one
// at the edge (ParseLevel) and written from one (LevelName), and the rest of
// the agent decides by the value.
enum class TelemetryLevel { kOff, kMetrics, kSystem, kFull };

// The level text names, in any letter case and with surrounding white
// space; nothing for any other text.
std::optional<TelemetryLevel> ParseLevel(std::string_view text);

// The level's word in ValidLevels: "off", "metrics", "system", "full".
std::string_view LevelName(TelemetryLevel level);

struct Rotation {
  std::string Interval;     // kept, not acted upon
  std::string RenewBefore;  // duration text such as 720h; parsed by the daemon
  bool operator==(const Rotation&) const = default;
};

struct Update {
  std::optional<bool> Enabled;
  std::string Channel;
  std::string Interval;  // kept, not acted upon
  bool operator==(const Update&) const = default;
};

struct Telemetry {
  std::optional<bool> Enabled;
  std::string Level;  // any letter case, surrounding blanks allowed
  std::string PrometheusRemoteWrite;
  std::string LokiPush;
  std::string JournalMaxAge;
  bool operator==(const Telemetry&) const = default;
};

struct Trust {
  std::optional<bool> Enabled;
  std::string DNSProbe;
  bool operator==(const Trust&) const = default;
};

struct Daemon {
  std::string Period;  // duration text such as 30m; six hours when empty; parsed by the daemon
  std::string CycleLimit;  // how long one cycle may run; one hour when empty; parsed by the daemon
  bool operator==(const Daemon&) const = default;
};

// The FENLO_ variables that override the file, read once from the
// environment the program was given. A boolean is set only when its
// variable holds one of the twelve accepted texts; the level only when it
// names one of ValidLevels.
struct Overrides {
  std::optional<bool> ManageNebula;
  std::optional<bool> UpdateEnabled;
  std::optional<bool> TelemetryEnabled;
  std::optional<bool> TrustEnabled;
  std::optional<config::TelemetryLevel> TelemetryLevel;
  bool operator==(const Overrides&) const = default;
};
Overrides ReadOverrides(const sys::Environment& env);

// The mesh resolver's defaults, for a file that leaves them out.
inline constexpr const char* DefaultCoreDNSIP = "100.64.0.1";

struct Config {
  std::string ProvisionURL;
  std::string Role;
  std::string StateDir;
  std::string TLSDir;
  std::string NebulaDir;
  std::optional<bool> ManageNebula;
  std::string NebulaIface;
  std::string CoreDNSIP;
  std::string NebulaService;
  config::Rotation Rotation;
  config::Update Update;
  config::Telemetry Telemetry;
  config::Trust Trust;
  config::Daemon Daemon;
  // Not part of the file: what the environment says, set by Load and Parse.
  config::Overrides Overrides;

  bool operator==(const Config&) const = default;

  // Each boolean getter takes its override, then the file's value, then
  // the default.
  [[nodiscard]] bool ManageNebulaEffective() const;
  [[nodiscard]] bool UpdateEnabledEffective() const;
  [[nodiscard]] bool TelemetryEnabledEffective() const;
  [[nodiscard]] bool TrustEnabledEffective() const;
  [[nodiscard]] std::string UpdateChannel() const;
  // FENLO_TELEMETRY_LEVEL, then the file's level, then off unless the file
  // enables telemetry, in which case the role decides.
  [[nodiscard]] config::TelemetryLevel TelemetryLevelKindEffective() const;
  // That level's word, one of ValidLevels.
  [[nodiscard]] std::string TelemetryLevelEffective() const;
  [[nodiscard]] std::string DNSProbeName() const;
  // The mesh's name server: the file's coredns_ip, else DefaultCoreDNSIP.
  [[nodiscard]] std::string CoreDNSIPEffective() const;
  // The Nebula unit: the file's nebula_service, else "nebula-IFACE.service".
  [[nodiscard]] std::string NebulaServiceEffective() const;

 private:
  [[nodiscard]] config::TelemetryLevel telemetryRoleDefault() const;
};

// The bytes of the configuration file at path: a regular file of at most
// kMaxYAMLBytes (1 MiB), the cap kept while reading, never waited for (a
// FIFO in its place fails at once). Errors as FileSystem::ReadRegularFile.
// Inline, so the daemon's supervisor reads the file without linking the
// parser.
inline sys::Result<std::string> ReadText(sys::FileSystem& fs, const std::string& path) {
  return fs.ReadRegularFile(path, kMaxYAMLBytes);
}

// Reads, decodes and validates the file at path, with the environment's
// overrides. A read error comes back unchanged, so callers can test it for
// sys::ErrNotExist.
sys::Result<std::unique_ptr<Config>> Load(sys::FileSystem& fs, const std::string& path, const sys::Environment& env);

// Decodes and validates the text of a configuration file, as Load does
// after reading it (the daemon hands the text it read to its workers).
sys::Result<std::unique_ptr<Config>> Parse(std::string_view text, const sys::Environment& env);

// The twelve boolean texts the environment overrides (and `config set`)
// accept: "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> ParseBoolText(std::string_view text);

}  // namespace fenlo::config
