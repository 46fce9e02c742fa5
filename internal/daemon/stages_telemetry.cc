// The telemetry stage's start-up half, apart from the other stages so the
// supervisor links it without the TLS client the other stages need.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "internal/daemon/stages.h"
#include "internal/telemetry/render.h"

namespace fenlo::daemon {
namespace {

// The endpoint setting a level other than off needs and the configuration
// lacks, if any.
std::optional<std::string_view> missingSetting(const config::Config& cfg, config::TelemetryLevel level) {
  if (cfg.Telemetry.PrometheusRemoteWrite.empty()) return "prometheus_remote_write";
  if (telemetry::levelIncludesLogs(level) && cfg.Telemetry.LokiPush.empty()) return "loki_push";
  return std::nullopt;
}

}  // namespace

std::unique_ptr<telemetry::Reconciler> newTelemetryReconciler(const config::Config& cfg, telemetry::Identity identity,
                                                              const sys::Host& host, repo::KeyFetcher fetchKey) {
  auto r = std::make_unique<telemetry::Reconciler>(host, std::move(fetchKey));
  r->Identity = std::move(identity);
  r->Level = cfg.TelemetryLevelKindEffective();
  r->PromRemoteWriteURL = cfg.Telemetry.PrometheusRemoteWrite;
  r->LokiPushURL = cfg.Telemetry.LokiPush;
  r->JournalMaxAge = cfg.Telemetry.JournalMaxAge;
  return r;
}

std::unique_ptr<telemetry::Reconciler> buildTelemetryReconciler(const config::Config& cfg, Logger& log,
                                                                const sys::Host& host) {
  // A broken identity file still leaves the host name and role to label by.
  telemetry::Identity identity = telemetry::LoadIdentity(host.files, cfg.StateDir).value_or(telemetry::Identity{});
  if (identity.Host.empty()) identity.Host = host.names.Hostname().value_or("");
  if (identity.Role.empty()) identity.Role = cfg.Role;

  std::unique_ptr<telemetry::Reconciler> r = newTelemetryReconciler(cfg, std::move(identity), host);
  const config::TelemetryLevel level = r->Level;
  if (level == config::TelemetryLevel::kOff) return r;
  if (const std::optional<std::string_view> missing = missingSetting(cfg, level)) {
    log.Warn(fmt::format("telemetry: level needs {} — skipping", *missing), {{"level", config::LevelName(level)}});
    return nullptr;
  }
  return r;
}

std::string telemetryNotBuiltReason(const config::Config& cfg) {
  const config::TelemetryLevel level = cfg.TelemetryLevelKindEffective();
  if (level == config::TelemetryLevel::kOff) return "telemetry off";
  const std::optional<std::string_view> missing = missingSetting(cfg, level);
  if (!missing) return "telemetry not built at start-up";
  return fmt::format("telemetry level {} needs {}", config::LevelName(level), *missing);
}

}  // namespace fenlo::daemon
