#pragma once
// The collector's whole configuration file, in Grafana Alloy's own language:
// host metrics pushed to a Prometheus remote-write endpoint, and at the
// levels with logs the systemd journal (and, when wanted, the containers'
// logs) pushed to Loki, every series and stream labelled with the machine's
// identity. A pure function: the same inputs always give the same bytes, so
// the reconciler can compare them with the file on disk.
#include <string>

#include "internal/config/config.h"
#include "internal/sys/result.h"
#include "internal/telemetry/identity.h"

namespace fenlo::telemetry {

// "system" and "full" also ship logs.
bool levelIncludesLogs(config::TelemetryLevel level);

// journalMaxAge "" means "12h". containerLogs adds the container section at
// level "full"; level "off" has nothing to render and is an error. Errors
// begin "telemetry: ".
sys::Result<std::string> RenderAlloyConfig(const Identity& identity, config::TelemetryLevel level,
                                           const std::string& promRemoteWriteURL, const std::string& lokiPushURL,
                                           std::string journalMaxAge, bool containerLogs);

}  // namespace fenlo::telemetry
