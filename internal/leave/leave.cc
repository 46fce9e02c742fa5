#include "internal/leave/leave.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/leave/steps.h"
#include "internal/nebula/config.h"
#include "internal/nebula/resolve.h"
#include "internal/sys/path.h"
#include "internal/telemetry/identity.h"
#include "internal/telemetry/reconcile.h"
#include "internal/trust/reconcile.h"

namespace fenlo::leave {
namespace {

std::string orDefault(const std::string& dir, const char* fallback) { return dir.empty() ? fallback : dir; }

std::vector<std::string> tlsPaths(const Target& t) {
  std::vector<std::string> paths;
  for (const char* pair : {fleet::ServerPairName, fleet::ClientPairName}) {
    for (const char* suffix : {fleet::KeySuffix, fleet::CertSuffix}) {
      paths.push_back(sys::JoinPath(t.TLSDir, std::string(pair) + suffix));
    }
  }
  return paths;
}

Step nebulaStep(const sys::Host& host, const Target& t) {
  if (!t.ManageNebula) return {"Nebula bundle", Outcome::kNothing, "not managed by the agent; left in place"};
  std::vector<std::string> paths;
  for (const char* name : nebula::BundleFileNames) paths.push_back(sys::JoinPath(t.NebulaDir, name));
  return removeFiles(host, "Nebula bundle", paths);
}

// Last, and only after everything else went: a second run needs the
// configuration's directories.
Step configurationStep(const sys::Host& host, const Target& t, const Report& sofar) {
  if (sofar.Failed()) {
    return {"Configuration", Outcome::kFailed, "kept, with the CA copies, until the steps above succeed"};
  }
  return removeFiles(host, "Configuration",
                     {sys::JoinPath(t.StateDir, fleet::RootCACopyName), sys::JoinPath(t.StateDir, fleet::WebRootCACopyName),
                      t.ConfigPath});
}

}  // namespace

bool Report::Changed() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const Step& s) { return s.Result == Outcome::kRemoved; });
}

bool Report::Failed() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const Step& s) { return s.Result == Outcome::kFailed; });
}

sys::Result<Target> TargetFor(const sys::Host& host, const std::string& configPath) {
  Target t;
  t.ConfigPath = configPath;
  sys::Result<std::unique_ptr<config::Config>> loaded = config::Load(host.files, configPath, host.env);
  config::Config cfg;
  if (loaded) {
    cfg = **loaded;
    t.ConfigPresent = true;
  } else if (loaded.error().Is(sys::ErrNotExist)) {
    cfg.Overrides = config::ReadOverrides(host.env);
  } else {
    return sys::Error::Wrap("load config " + configPath, std::move(loaded).error());
  }
  t.StateDir = orDefault(cfg.StateDir, fleet::DefaultStateDir);
  t.TLSDir = orDefault(cfg.TLSDir, fleet::DefaultTLSDir);
  t.NebulaDir = orDefault(cfg.NebulaDir, fleet::DefaultNebulaDir);
  t.ManageNebula = cfg.ManageNebulaEffective();
  return t;
}

Report Leave(const sys::Context& ctx, const sys::Host& host, const Target& target) {
  Report r;
  r.Steps.push_back(stopAgent(ctx, host));
  r.Steps.push_back(removeAnchors(ctx, host));
  r.Steps.push_back(removeUnit(ctx, host, "Resolver unit", nebula::ResolverUnitName,
                               sys::JoinPath(trust::ResolverUnitDir, nebula::ResolverUnitName), {}));
  r.Steps.push_back(removeUnit(ctx, host, "Collector", telemetry::UnitName, telemetry::UnitPath,
                               {telemetry::DefaultConfigPath}));
  r.Steps.push_back(removeRepository(host));
  r.Steps.push_back(nebulaStep(host, target));
  r.Steps.push_back(removeFiles(host, "TLS pairs", tlsPaths(target)));
  r.Steps.push_back(
      removeFiles(host, "Identity", {sys::JoinPath(target.StateDir, telemetry::IdentityFileName), fleet::LastCyclePath}));
  r.Steps.push_back(configurationStep(host, target, r));
  return r;
}

}  // namespace fenlo::leave
