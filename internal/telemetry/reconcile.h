#pragma once
// The telemetry reconciler brings the machine's collector (Grafana Alloy,
// run as the agent's own unit "fenlo-alloy") to the configured level in one
// idempotent pass: the package when its package manager does not have it
// installed (one left half-installed is an error, never skipped), the unit file,
// the configuration from RenderAlloyConfig when it differs from the file on
// disk, and a reload of what changed. At level off it disables the unit.
//
// A reload is owed from before the unit or the configuration is replaced
// until reload-or-restart succeeded, recorded as the marker file
// fleet::CollectorReloadOwedPath: the file on disk alone can no longer tell
// that the collector never loaded it, and the reconciler of one cycle's
// worker does not outlive a kill. Every pass runs an owed reload first.
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/repo/repo.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/result.h"
#include "internal/telemetry/identity.h"

namespace fenlo::telemetry {

inline constexpr const char* DefaultConfigPath = "/etc/alloy/config.alloy";
inline constexpr const char* UnitName = "fenlo-alloy";
inline constexpr const char* UnitPath = "/etc/systemd/system/fenlo-alloy.service";
inline constexpr const char* StatePath = "/var/lib/fenlo/alloy";
inline constexpr const char* ListenAddress = "127.0.0.1:12345";
inline constexpr const char* DockerSocketPath = "/var/run/docker.sock";
inline constexpr const char* GrafanaKeyPath = "/etc/apt/keyrings/grafana.asc";
inline constexpr const char* GrafanaSourcePath = "/etc/apt/sources.list.d/grafana.list";
inline constexpr const char* DistroUnitName = "alloy.service";

// The collector's program and package on a distribution.
struct AlloyLayout {
  std::string binPath;
  std::string package;
};
AlloyLayout alloyLayoutFor(sys::DistroFamily family);

struct Report {
  std::string ConfigPath;  // in effect, after the default
  config::TelemetryLevel Level = config::TelemetryLevel::kFull;  // in effect
  bool Changed = false;    // the configuration or the unit was rewritten (or a reload was owed)
  bool Reloaded = false;   // reload-or-restart succeeded in this pass
  std::string Reason;
};

class Reconciler {
 public:
  // fetchKey downloads the vendor's apt key (repo::fetchKeyFromURL in the
  // daemon's worker). The supervisor, which only checks the settings and
  // must not load the TLS client, passes none; a pass that then needs the
  // key fails.
  Reconciler(const sys::Host& host, repo::KeyFetcher fetchKey);

  telemetry::Identity Identity;
  config::TelemetryLevel Level = config::TelemetryLevel::kFull;
  std::string ConfigPath;   // "" means DefaultConfigPath
  std::string PromRemoteWriteURL;
  std::string LokiPushURL;
  std::string JournalMaxAge;  // "" means "12h"
  bool SkipSystemd = false;   // write the configuration only

  // One pass. The key download stops when ctx ends, and no package install
  // begins after that; a package install or a unit change that has started
  // runs to its end.
  sys::Status ReconcileOnce(const sys::Context& ctx, Report& report);

  // A reload owed besides the marker on disk: the supervisor's word that a
  // worker failed and may have written without reloading.
  [[nodiscard]] bool ReloadOwed() const { return reloadOwed_; }
  void OweReload() { reloadOwed_ = true; }

  // The real operations, public for their tests.
  bool dockerSocketPresent();
  sys::Status installPackage(const sys::Context& ctx, const sys::OSRelease& release, const AlloyLayout& layout);
  sys::Status ensureGrafanaRepo(const sys::Context& ctx);
  sys::Status disableDistroAlloyUnit(const sys::Context& ctx);
  sys::Result<bool> ensureUnit(const std::string& binPath, const std::string& configPath);

 private:
  // The steps of ReconcileOnce.
  sys::Status turnOff(const sys::Context& ctx, Report& report);
  sys::Result<bool> installAndEnsureUnit(const sys::Context& ctx, Report& report);
  sys::Status reload(const sys::Context& ctx, bool configChanged, bool unitChanged, std::optional<sys::Status> owed,
                     Report& report);
  // The reload of an earlier pass, when one is owed.
  std::optional<sys::Status> reloadIfOwed(const sys::Context& ctx);
  // Records on disk that a reload is owed, before a file it is owed for is replaced.
  sys::Status oweReload();
  sys::Status reloadNow(const sys::Context& ctx);

  const sys::Host& host_;
  repo::KeyFetcher fetchKey_;
  bool reloadOwed_ = false;
};

// The 19 lines of the collector's unit.
std::string renderUnit(const std::string& binPath, const std::string& configPath);

}  // namespace fenlo::telemetry
