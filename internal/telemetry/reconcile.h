#pragma once
// The telemetry reconciler brings the machine's collector (Grafana Alloy,
// run as the agent's own unit "fenlo-alloy") to the configured level in one
// idempotent pass: the package when its program is missing, the unit file,
// the configuration from RenderAlloyConfig when it differs from the file on
// disk, and a reload of what changed. At level "off" it disables the unit.
//
// A reload that fails is owed until one succeeds: the reconciler lives as
// long as the daemon and tries it again in every later pass, since the file
// on disk alone can no longer tell that the collector never loaded it.
#include <string>

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"
#include "internal/telemetry/identity.h"

namespace fenlo::telemetry {

inline constexpr const char* DefaultConfigPath = "/etc/alloy/config.alloy";
inline constexpr const char* UnitName = "fenlo-alloy";
inline constexpr const char* UnitPath = "/etc/systemd/system/fenlo-alloy.service";
inline constexpr const char* StatePath = "/var/lib/fenlo/alloy";
inline constexpr const char* ListenAddress = "127.0.0.1:12345";
inline constexpr const char* DockerSocketPath = "/var/run/docker.sock";
inline constexpr const char* OSReleasePath = "/etc/os-release";
inline constexpr const char* AptKeyringDir = "/etc/apt/keyrings";
inline constexpr const char* GrafanaKeyPath = "/etc/apt/keyrings/grafana.asc";
inline constexpr const char* GrafanaSourcePath = "/etc/apt/sources.list.d/grafana.list";
inline constexpr const char* DistroUnitName = "alloy.service";

// The collector's program and package on a distribution.
struct alloyLayout {
  std::string binPath;
  std::string package;
};
alloyLayout alloyLayoutFor(const std::string& distroID);

struct Report {
  std::string ConfigPath;  // in effect, after the default
  std::string Level;       // in effect, after the default
  bool Changed = false;    // the configuration or the unit was rewritten (or a reload was owed)
  bool Reloaded = false;   // reload-or-restart succeeded in this pass
  std::string Reason;
};

class Reconciler {
 public:
  Reconciler(sys::Runner& runner, sys::FileSystem& files) : runner_(runner), files_(files) {}

  telemetry::Identity Identity;
  std::string Level;        // "" means "full"
  std::string ConfigPath;   // "" means DefaultConfigPath
  std::string PromRemoteWriteURL;
  std::string LokiPushURL;
  std::string JournalMaxAge;  // "" means "12h"
  bool SkipSystemd = false;   // write the configuration only

  // One pass. The context is not consulted: a package installation that
  // has started is never cut short.
  sys::Status ReconcileOnce(const sys::Context& ctx, Report& report);

  // A reload owed from an earlier pass, for a reconciler that does not live
  // as long as the daemon (each cycle's worker builds its own).
  [[nodiscard]] bool ReloadOwed() const { return reloadOwed_; }
  void OweReload() { reloadOwed_ = true; }

  // The real operations, public for their tests.
  std::string detectDistroID();
  bool dockerSocketPresent();
  sys::Status installPackage();
  sys::Status ensureGrafanaRepo();
  sys::Status disableDistroAlloyUnit();
  sys::Result<bool> ensureUnit(const std::string& binPath, const std::string& configPath);
  sys::Status atomicWrite(const std::string& path, const std::string& content, mode_t mode);

 private:
  // Runs to its end with the output discarded; the error is the runner's.
  sys::Status runCommand(const std::string& program, std::vector<std::string> args);

  sys::Runner& runner_;
  sys::FileSystem& files_;
  bool reloadOwed_ = false;
};

// The ID= value of an os-release text, double quotes stripped; "" when none.
std::string parseOSReleaseID(std::string_view text);

// The 19 lines of the collector's unit.
std::string renderUnit(const std::string& binPath, const std::string& configPath);

}  // namespace fenlo::telemetry
