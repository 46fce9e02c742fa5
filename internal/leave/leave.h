#pragma once
// The leave module takes the machine out of the fleet on the machine itself:
// it removes what enrolment and the agent daemon installed, and nothing
// else. It owns the order of that removal and what a step reports; the
// paths and names come from the modules that write them.
//
// The order keeps every state between steps sound: the daemon is stopped
// first so its next cycle puts nothing back; anchors go before the trust
// store is refreshed; units are disabled before their files go; an apt
// source goes before its keyring. The CA copies and the configuration go
// last, and only when every other step succeeded, so a second run still
// knows the directories and still owes the trust-store refresh. The Wazuh
// agent and the packages the agent installed stay.
#include <string>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::leave {

enum class Outcome {
  kRemoved,  // this run changed something
  kNothing,  // nothing of the fleet was there
  kFailed,   // Detail says why; the rest of the step was left as it was
};

struct Step {
  std::string Name;  // "Trust anchors"
  Outcome Result = Outcome::kNothing;
  std::string Detail;  // one line: what went, or why it failed
};

struct Report {
  std::vector<Step> Steps;
  [[nodiscard]] bool Changed() const;
  [[nodiscard]] bool Failed() const;
};

// What a run works on: the configuration's directories, or those of a
// bootstrapped configuration when the file is gone (a second run).
struct Target {
  std::string ConfigPath;
  bool ConfigPresent = false;
  std::string StateDir;
  std::string TLSDir;
  std::string NebulaDir;
  bool ManageNebula = true;  // only then is the Nebula bundle the agent's
};

// Loads the configuration at configPath. A file that exists but cannot be
// read or parsed is an error: nothing is known to remove yet.
sys::Result<Target> TargetFor(const sys::Host& host, const std::string& configPath);

// Runs every step in order and reports each. A failed step does not stop
// the next ones, but keeps the CA copies and the configuration in place.
Report Leave(const sys::Context& ctx, const sys::Host& host, const Target& target);

}  // namespace fenlo::leave
