#include "internal/sys/text.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

alloyLayout alloyLayoutFor(const std::string& distroID) {
  if (distroID == "arch") return {"/usr/bin/grafana-alloy", "grafana-alloy"};
  return {"/usr/bin/alloy", "alloy"};
}

std::string Reconciler::detectDistroID() {
  sys::Result<std::string> text = files_.ReadFile(OSReleasePath);
  return text ? parseOSReleaseID(*text) : "";
}

std::string parseOSReleaseID(std::string_view text) {
  for (std::string_view line : sys::Split(text, '\n')) {
    if (!line.starts_with("ID=")) continue;
    line.remove_prefix(3);
    // Quotes only: os-release values are compared as written otherwise.
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    return std::string(line);
  }
  return "";
}

}  // namespace fenlo::telemetry
