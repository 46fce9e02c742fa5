#include "internal/leave/leave.h"

#include <algorithm>

#include "internal/adopt/adopt.h"
#include "internal/config/decode.h"
#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/leave/steps.h"
#include "internal/repo/repo.h"
#include "internal/sys/path.h"
#include "internal/telemetry/identity.h"

namespace fenlo::leave {
namespace {

std::string orDefault(const std::string& dir, const char* fallback) { return dir.empty() ? fallback : dir; }

std::vector<std::string> tlsPaths(const Target& t) {
  const fleet::KeyPairPaths pairs = fleet::KeyPairsIn(t.TLSDir);
  return {pairs.Server.Key, pairs.Server.Cert, pairs.Client.Key, pairs.Client.Cert};
}

// The staging folder of pacman keys, with anything a killed import left.
Step repoKeysStep(const sys::Host& host) {
  std::vector<std::string> paths;
  if (sys::Result<std::vector<std::string>> names = host.files.List(repo::KeyStagingDir); names) {
    for (const std::string& name : *names) paths.push_back(sys::JoinPath(repo::KeyStagingDir, name));
    paths.emplace_back(repo::KeyStagingDir);
  }
  return removeFiles(host, "Key staging", paths);
}

// Last, and only after everything else went: a second run needs the
// record, the configuration's directories and the owed refresh.
Step configurationStep(const sys::Host& host, const Target& t, const Report& sofar) {
  if (sofar.Failed()) {
    return {"Configuration", Outcome::kFailed,
            "kept, with the record and the CA copies, until the steps above succeed"};
  }
  std::vector<std::string> paths = {sys::JoinPath(t.StateDir, fleet::RootCACopyName),
                                    sys::JoinPath(t.StateDir, fleet::WebRootCACopyName),
                                    fleet::CollectorReloadOwedPath,
                                    ledger::RecordPath,
                                    std::string(ledger::RecordPath) + ".lock",
                                    t.ConfigPath};
  // The originals folder goes once empty; a copy kept for a file someone
  // changed keeps it.
  if (sys::Result<std::vector<std::string>> kept = host.files.List(ledger::OriginalsDir); kept && kept->empty()) {
    paths.insert(paths.end() - 1, ledger::OriginalsDir);
  }
  return removeFiles(host, "Configuration", paths);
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
  config::Config cfg;
  sys::Result<std::string> text = config::ReadText(host.files, configPath);
  if (text) {
    // Decoded without the checks of a working configuration: leaving needs
    // only the folders, and must not wait for the rest to be mended.
    cfg = TRY(config::Decode(*text).wrap_error("load config " + configPath));
    t.ConfigPresent = true;
  } else if (!text.error().Is(sys::ErrNotExist)) {
    return sys::Error::Wrap("load config " + configPath, std::move(text).error());
  }
  t.StateDir = orDefault(cfg.StateDir, fleet::DefaultStateDir);
  t.TLSDir = orDefault(cfg.TLSDir, fleet::DefaultTLSDir);
  cfg.StateDir = t.StateDir;
  cfg.TLSDir = t.TLSDir;
  if (cfg.NebulaDir.empty()) cfg.NebulaDir = fleet::DefaultNebulaDir;
  cfg.Overrides = config::ReadOverrides(host.env);
  t.Config = std::move(cfg);
  return t;
}

Report Leave(const sys::Context& ctx, const sys::Host& host, const Target& target) {
  Report r;
  r.Steps.push_back(stopAgent(ctx, host));
  // A machine enrolled before the ledger: only what the agent can prove it
  // wrote is recorded, and so undone. Never on a machine that was never
  // enrolled, where nothing is the agent's.
  if (target.ConfigPresent) {
    if (sys::Status adopted = adopt::EarlierEnrolment(ctx, host, target.Config); !adopted) {
      r.Steps.push_back({"Record", Outcome::kFailed, "adopting the earlier enrolment: " + adopted.error().text()});
    }
  }
  for (Step& step : undoRecord(ctx, host)) r.Steps.push_back(std::move(step));
  r.Steps.push_back(removeFiles(host, "TLS pairs", tlsPaths(target)));
  const std::string identity = sys::JoinPath(target.StateDir, telemetry::IdentityFileName);
  r.Steps.push_back(removeFiles(host, "Identity", {identity, fleet::LastCyclePath}));
  r.Steps.push_back(repoKeysStep(host));
  r.Steps.push_back(configurationStep(host, target, r));
  return r;
}

}  // namespace fenlo::leave
