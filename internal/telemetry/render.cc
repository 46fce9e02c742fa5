#include "internal/telemetry/render.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "internal/sys/text.h"

namespace fenlo::telemetry {
namespace {

using LabelSet = std::vector<std::pair<std::string, std::string>>;

// The layout rules of the collector's language in one place: components,
// nested blocks, attributes padded to a width, label sets and sections.
// Values are placed as given; callers quote strings with str().
class alloyWriter {
 public:
  static std::string str(std::string_view v) { return fmt::format("\"{}\"", v); }

  void line(std::string_view text) { out_ += fmt::format("{:{}}{}\n", "", indent_ * 2, text); }
  // A section: an empty line, then its comment.
  void section(std::string_view comment) {
    out_ += "\n";
    line(comment);
    sectionStart_ = true;
  }
  // Components within a section are separated by one empty line.
  void component(std::string_view type, std::string_view label) {
    separate();
    open(fmt::format("{} {} {{", type, str(label)));
  }
  void emptyComponent(std::string_view type, std::string_view label) {
    separate();
    line(fmt::format("{} {} {{ }}", type, str(label)));
  }
  void block(std::string_view name) { open(fmt::format("{} {{", name)); }
  void close() {
    --indent_;
    line("}");
  }
  // name = value, the name padded to width (0: not padded).
  void attr(std::string_view name, std::string_view value, int width = 0) {
    line(fmt::format("{:<{}} = {}", name, width, value));
  }
  // A label set: one entry per line, the fixed label names padded to 6.
  void labels(std::string_view name, const LabelSet& set, int width = 0) {
    open(fmt::format("{:<{}} = {{", name, width));
    for (const auto& [key, value] : set) {
      line(fmt::format("{:<{}} = {},", key, key == "telemetry_level" ? 0 : 6, str(value)));
    }
    close();
  }

  std::string text() && { return std::move(out_); }

 private:
  void open(const std::string& text) {
    line(text);
    ++indent_;
  }
  void separate() {
    if (!sectionStart_) out_ += "\n";
    sectionStart_ = false;
  }

  std::string out_;
  int indent_ = 0;
  bool sectionStart_ = false;  // nothing written since the section's comment
};

constexpr const char* kDockerHost = "unix:///var/run/docker.sock";
// Users' service managers, user slices and login session scopes, with the
// backslashes doubled for the collector's string syntax.
constexpr const char* kSessionUnits = R"((user@.*\\.service|user-.*\\.slice|session-.*\\.scope))";

sys::Status validate(const Identity& id, config::TelemetryLevel level, const std::string& prom, const std::string& loki,
                     const std::string& maxAge) {
  if (level == config::TelemetryLevel::kOff) {
    return sys::Error(fmt::format("telemetry: level {} is not renderable (handled by the reconciler)",
                                  sys::Quote(config::LevelName(level))));
  }
  if (id.Host.empty()) return sys::Error("telemetry: host is required");
  if (prom.empty()) return sys::Error("telemetry: prometheus remote_write URL is required");
  const bool logs = levelIncludesLogs(level);
  if (logs && loki.empty()) {
    return sys::Error(
        fmt::format("telemetry: loki push URL is required at level {}", sys::Quote(config::LevelName(level))));
  }
  // The level's own word is always one of ValidLevels.
  std::vector<std::pair<const char*, const std::string*>> values = {
      {"host", &id.Host},     {"owner", &id.Owner},           {"role", &id.Role},
      {"tenant", &id.Tenant}, {"prometheus_remote_write", &prom}, {"journal_max_age", &maxAge}};
  if (logs) values.emplace_back("loki_push", &loki);
  for (const auto& [key, value] : values) {
    // Values go between double quotes unescaped: a quote or backslash would
    // break out, and the collector refuses a file with control characters,
    // a byte-order mark or bytes that are not UTF-8.
    if (value->find_first_of("\"\\") != std::string::npos || !sys::IsPrintable(*value)) {
      return sys::Error(fmt::format("telemetry: value for {} contains illegal characters", sys::Quote(key)));
    }
  }
  return sys::Ok();
}

LabelSet identityLabels(const Identity& id, config::TelemetryLevel level, const char* job) {
  LabelSet set = {{"host", id.Host}};
  if (job != nullptr) set.emplace_back("job", job);
  set.insert(set.end(), {{"owner", id.Owner},
                         {"role", id.Role},
                         {"tenant", id.Tenant},
                         {"telemetry_level", std::string(config::LevelName(level))}});
  return set;
}

void hostMetrics(alloyWriter& w, const Identity& id, config::TelemetryLevel level, const std::string& prom) {
  w.section("// ── Host metrics: node exporter → scrape → remote_write (PUSH) ──");
  w.emptyComponent("prometheus.exporter.unix", "node");
  w.component("prometheus.scrape", "node");
  w.attr("targets", "prometheus.exporter.unix.node.targets", 15);
  w.attr("forward_to", "[prometheus.remote_write.mesh.receiver]", 15);
  w.attr("scrape_interval", alloyWriter::str("15s"), 15);
  w.close();
  w.component("prometheus.remote_write", "mesh");
  w.labels("external_labels", identityLabels(id, level, nullptr));
  w.block("endpoint");
  w.attr("url", alloyWriter::str(prom));
  w.close();
  w.close();
}

void rule(alloyWriter& w, const LabelSet& attrs) {
  w.block("rule");
  for (const auto& [name, value] : attrs) w.attr(name, value, 13);
  w.close();
}

void journal(alloyWriter& w, const Identity& id, config::TelemetryLevel level, const std::string& loki,
             const std::string& maxAge) {
  w.section("// ── Journald logs: journal → loki.write (PUSH) ──");
  w.component("loki.relabel", "journal");
  w.attr("forward_to", "[]");
  rule(w, {{"source_labels", "[\"__journal__systemd_unit\"]"}, {"target_label", alloyWriter::str("unit")}});
  rule(w, {{"source_labels", "[\"__journal__hostname\"]"}, {"target_label", alloyWriter::str("host")}});
  if (level == config::TelemetryLevel::kSystem) {
    w.line("// 'system' level: keep system-service logs, drop the dev's personal session.");
    rule(w, {{"source_labels", "[\"__journal__systemd_unit\"]"},
             {"regex", alloyWriter::str(kSessionUnits)},
             {"action", alloyWriter::str("drop")}});
  }
  w.close();
  w.component("loki.source.journal", "journal");
  w.attr("max_age", alloyWriter::str(maxAge), 13);
  w.attr("relabel_rules", "loki.relabel.journal.rules", 13);
  w.labels("labels", identityLabels(id, level, "systemd-journal"), 13);
  w.attr("forward_to", "[loki.write.mesh.receiver]");
  w.close();
  w.component("loki.write", "mesh");
  w.block("endpoint");
  w.attr("url", alloyWriter::str(loki));
  w.close();
  w.close();
}

void containers(alloyWriter& w, const Identity& id, config::TelemetryLevel level) {
  w.section("// ── Docker container logs: discovery → source → loki.write (PUSH) ──");
  w.component("discovery.docker", "containers");
  w.attr("host", alloyWriter::str(kDockerHost));
  w.close();
  w.component("loki.relabel", "docker");
  w.attr("forward_to", "[]");
  rule(w, {{"source_labels", "[\"__meta_docker_container_name\"]"},
           {"regex", alloyWriter::str("/(.+)")},
           {"target_label", alloyWriter::str("container_name")}});
  w.close();
  w.component("loki.source.docker", "containers");
  w.attr("host", alloyWriter::str(kDockerHost), 13);
  w.attr("targets", "discovery.docker.containers.targets", 13);
  w.attr("forward_to", "[loki.write.mesh.receiver]", 13);
  w.attr("relabel_rules", "loki.relabel.docker.rules", 13);
  w.labels("labels", identityLabels(id, level, "docker"));
  w.close();
}

}  // namespace

bool levelIncludesLogs(config::TelemetryLevel level) {
  return level == config::TelemetryLevel::kSystem || level == config::TelemetryLevel::kFull;
}

sys::Result<std::string> RenderAlloyConfig(const Identity& identity, config::TelemetryLevel level,
                                           const std::string& promRemoteWriteURL, const std::string& lokiPushURL,
                                           std::string journalMaxAge, bool containerLogs) {
  if (journalMaxAge.empty()) journalMaxAge = "12h";
  TRY(validate(identity, level, promRemoteWriteURL, lokiPushURL, journalMaxAge));

  alloyWriter w;
  w.line("// MANAGED BY fenlo-agent — do not edit by hand. Source: internal/telemetry/render");
  hostMetrics(w, identity, level, promRemoteWriteURL);
  if (levelIncludesLogs(level)) journal(w, identity, level, lokiPushURL, journalMaxAge);
  if (level == config::TelemetryLevel::kFull && containerLogs) containers(w, identity, level);
  return std::move(w).text();
}

}  // namespace fenlo::telemetry
