/*
 * Maps a distribution family to the collector's program and package; families other than Arch,
 * kUnknown included, share one pair.
 */
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

AlloyLayout alloyLayoutFor(sys::DistroFamily family) {
  if (family == sys::DistroFamily::kArch) return {"/usr/bin/grafana-alloy", "grafana-alloy"};
  return {"/usr/bin/alloy", "alloy"};
}

}  // namespace fenlo::telemetry
