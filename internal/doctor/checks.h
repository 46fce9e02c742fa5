#pragma once
// The doctor's groups of checks, each run on a thread of its own by
// Examine. Inside a group the checks run in order, each bounded by its own
// time limit and by the examination's context.
#include <optional>
#include <string>
#include <vector>

#include "internal/doctor/doctor.h"

namespace fenlo::doctor {

struct examination {
  const sys::Context& ctx;
  const sys::Host& host;
  const Options& options;
  const config::Config* cfg;  // null when the configuration did not load
};

Check pass(std::string name, std::string reason);
Check warn(std::string name, std::string reason, std::string hint);
Check fail(std::string name, std::string reason, std::string hint);

// A unit that must be active: its check.
Check unitCheck(const examination& e, const std::string& name, const std::string& unit, const std::string& hint);

// The TLS directory and keys' modes, each key pair, each certificate's
// validity and renewal window, and the clock against their starts.
std::vector<Check> identityChecks(const examination& e);
// The earliest start of the machine's certificates, when one can be read:
// no cycle can have run before it.
std::optional<sys::TimePoint> certificateStart(const examination& e);
// The agent daemon's unit, its last attempt at a cycle and each stage of
// the last finished one.
std::vector<Check> daemonChecks(const examination& e);
// The provisioning server, asked with the client identity.
std::vector<Check> serverChecks(const examination& e);
// The Nebula unit, the mesh interface and the mesh name through the
// system resolver.
std::vector<Check> meshChecks(const examination& e);
// The fleet's trust anchors, the package repository and the collector.
std::vector<Check> machineChecks(const examination& e);

}  // namespace fenlo::doctor
