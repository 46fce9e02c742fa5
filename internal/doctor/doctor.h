#pragma once
// The doctor module answers "is this machine's fleet identity healthy, and
// if not, why?" for `fenlo doctor`: the configuration, the key pairs and
// their certificates against the clock, the agent daemon and its last
// cycle, the provisioning server over mutual TLS, the mesh, the trust
// anchors, the package repository and the collector. Each check is a line
// with its verdict, the reason, and for a warning or failure what to do.
//
// It changes nothing on the machine: files are only read, commands only
// ask, and the server gets one authenticated read request. Every check is
// bounded, and the groups run side by side, so the whole examination ends
// within kTotalLimit whatever hangs.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::doctor {

enum class Verdict { kOk, kWarn, kFail };

// "ok", "warn", "fail": the JSON form.
std::string_view VerdictName(Verdict v);

struct Check {
  std::string Name;
  Verdict Result = Verdict::kOk;
  std::string Reason;
  std::string Hint;  // what to do; empty for kOk
};

struct Report {
  std::vector<Check> Checks;

  [[nodiscard]] bool Failed() const;
  // An array of {name, result, reason, hint}, in check order.
  [[nodiscard]] std::string JSON() const;
};

// The provisioning server's answer to this long, a command's to kCommandLimit.
inline constexpr std::chrono::seconds kServerLimit{10};
inline constexpr std::chrono::seconds kCommandLimit{3};
// The whole examination, under the 15 seconds an administrator is promised.
inline constexpr std::chrono::seconds kTotalLimit{13};

// One authenticated read of the provisioning server with the machine's
// client pair, as the configuration names them.
using ServerProbe = std::function<sys::Status(const sys::Context& ctx, const config::Config& cfg)>;

struct Options {
  std::string configPath = config::DefaultPath;
  std::string lastCyclePath = fleet::LastCyclePath;
  ServerProbe probeServer;  // empty: probeProvisioning, the real one
};

Report Examine(const sys::Context& ctx, const sys::Host& host, const Options& options = {});

// Fetches the fleet's web root CA (a GET) over mutual TLS with the client
// pair in TLSDir, trusting the system roots and the fleet root CA copy.
// Reads files only: unlike the daemon it never finishes an interrupted
// replacement of the pair.
sys::Status probeProvisioning(const sys::Context& ctx, const sys::Host& host, const config::Config& cfg);

}  // namespace fenlo::doctor
