#pragma once
#include <functional>
#include <optional>
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/config/config.h"
#include "internal/daemon/rotate.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"

namespace fenlo::cli {

// What a rotation run yields: the report when a pass ran, and its error.
struct rotateResult {
  std::optional<daemon::RotationReport> report;
  sys::Status err;
};

// The command's outside step: one rotation pass for the configuration.
using rotateRunner = std::function<rotateResult(const sys::Context& ctx, const config::Config& cfg)>;

// One pass with the machine's mutual-TLS client (built as the daemon builds
// it) and the rotator's defaults: a 30-day window and the host's clock. The
// configured renew_before is the daemon's alone.
rotateResult defaultRotateRunner(sys::Host& host, const sys::Context& ctx, const config::Config& cfg);

// `fenlo rotate [--config PATH]`; an empty runner means defaultRotateRunner
// on the host.
Command newRotateCmd(const Styles& styles, sys::Host& host, rotateRunner runner = nullptr);

// The report as printed: header, one line per certificate, blank lines
// around. Empty when there is no report.
std::string printRotationReport(const daemon::RotationReport* report, const Styles& styles);

}  // namespace fenlo::cli
