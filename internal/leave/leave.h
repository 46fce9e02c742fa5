#pragma once
// The leave module takes the machine out of the fleet on the machine itself:
// it undoes exactly what the ledger records the agent changed, newest first,
// then removes the agent's own files, and touches nothing else. It owns the
// order of that removal and what a step reports; how each change is undone
// belongs to its owner (the ledger, and the pacman.conf section owner).
//
// The order keeps every state between steps sound: the daemon is stopped
// first so its next cycle puts nothing back; the record's entries are
// undone newest first, so a unit is stopped and disabled before its file
// goes and a source before its keyring; the trust store is refreshed once
// its anchors are gone. The CA copies, the configuration and the record
// itself go last, and only when every other step succeeded, so a second
// run still knows what is left and still owes the trust-store refresh.
// Packages the agent installed stay, and each says so.
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::leave {

enum class Outcome {
  kRemoved,  // this run changed something
  kNothing,  // nothing of the fleet was there
  kKept,     // left in place on purpose: changed by someone else, or a package
  kFailed,   // Detail says why; the rest of the step was left as it was
};

struct Step {
  std::string Name;  // "Unit", "File", "TLS pairs"
  Outcome Result = Outcome::kNothing;
  std::string Detail;  // one line: what went, or why it failed
};

struct Report {
  std::vector<Step> Steps;
  [[nodiscard]] bool Changed() const;
  [[nodiscard]] bool Failed() const;
};

// The agent's own folders, from the configuration, or those of a
// bootstrapped configuration when the file is gone (a second run).
struct Target {
  std::string ConfigPath;
  bool ConfigPresent = false;
  std::string StateDir;
  std::string TLSDir;
  // Decoded without the checks of a working configuration; adoption of an
  // earlier enrolment reads the mesh's settings from it.
  config::Config Config;
};

// Reads the folders from the configuration at configPath. Only the folders
// matter: a file whose other values do not validate (an unknown role) still
// gives them. A file that cannot be read or is not YAML is an error.
sys::Result<Target> TargetFor(const sys::Host& host, const std::string& configPath);

// Runs every step in order and reports each. A failed step does not stop
// the next ones, but keeps the record, the CA copies and the configuration
// in place.
Report Leave(const sys::Context& ctx, const sys::Host& host, const Target& target);

}  // namespace fenlo::leave
