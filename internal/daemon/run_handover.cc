/*
 * Turns the request and the result passed between supervisor and worker into bytes and back. Each
 * encoder builds one JSON object through the small helpers, and its decoder reads the same keys,
 * so a key renamed on one side only is silently read as absent. Decoding is lenient about most
 * fields, which fall back to an empty, false or zero value, and returns an error only where the
 * message could not be acted on. Nothing here keeps state between calls.
 */
#include "internal/daemon/run_handover.h"

#include <nlohmann/json.hpp>

namespace fenlo::daemon {
namespace {

using Json = nlohmann::json;

// Indexed by the numeric value of cycleRequest::Kind, so the order must match the enum;
// decodeRequest compares against the same words.
constexpr const char* kKinds[] = {"check", "first", "next", "attempt"};

// Points in time as nanoseconds since the epoch: exact, and no text to parse.
Json timeValue(sys::TimePoint t) { return t.time_since_epoch().count(); }

// A missing key and a value that is not an integer both give nullopt, so the caller cannot tell
// them apart.
std::optional<sys::TimePoint> timeAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return sys::TimePoint(sys::TimePoint::duration(it->get<sys::TimePoint::duration::rep>()));
}

// Invalid UTF-8 (a host name, say) is replaced rather than thrown over.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Null stands for failure: with exceptions off, bad text parses to a discarded value, which is not
// an object, and arrays or bare numbers are turned away the same way.
Json parseObject(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_object() ? j : Json();
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Json identityJson(const telemetry::Identity& id) {
  return {{"host", id.Host}, {"role", id.Role}, {"tenant", id.Tenant}, {"owner", id.Owner}};
}

telemetry::Identity identityOf(const Json& j) {
  // The key is checked first because operator[] on a const Json must not be given a missing key.
  const Json identity = j.contains("identity") && j["identity"].is_object() ? j["identity"] : Json::object();
  return {text(identity, "host"), text(identity, "role"), text(identity, "tenant"), text(identity, "owner")};
}

std::chrono::nanoseconds nanosAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return std::chrono::nanoseconds(it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0);
}

}  // namespace

std::string encodeRequest(const cycleRequest& req) {
  Json j;
  j["kind"] = kKinds[static_cast<int>(req.kind)];
  j["telemetry"] = req.telemetry;
  j["identity"] = identityJson(req.identity);
  j["reload_owed"] = req.reloadOwed;
  if (req.nextDue) j["next_due"] = timeValue(*req.nextDue);
  if (const std::optional<FailedAttempt>& a = req.failedAttempt) {
    j["failed_attempt"] = {{"started", timeValue(a->started)}, {"ended", timeValue(a->ended)}, {"failure", a->failure}};
  }
  // The dump is a single line and escapes newlines inside strings, so the first newline always
  // ends the JSON, whatever the configuration holds.
  return dump(j) + "\n" + req.config;
}

sys::Result<cycleRequest> decodeRequest(std::string_view bytes) {
  const size_t eol = bytes.find('\n');
  const Json j = parseObject(bytes.substr(0, eol));
  // Must come before the configuration is cut out: with no newline, eol + 1 would wrap to 0 and
  // take the whole input.
  if (eol == std::string_view::npos || j.is_null()) return sys::Error("cycle request: not a request");
  cycleRequest req;
  const std::string kind = text(j, "kind");
  if (kind == "check") {
    req.kind = cycleRequest::Kind::kCheck;
  } else if (kind == "first") {
    req.kind = cycleRequest::Kind::kFirst;
  } else if (kind == "next") {
    req.kind = cycleRequest::Kind::kNext;
  } else if (kind == "attempt") {
    req.kind = cycleRequest::Kind::kAttempt;
  } else {
    return sys::Error("cycle request: unknown kind \"" + kind + "\"");
  }
  req.telemetry = flag(j, "telemetry");
  req.identity = identityOf(j);
  req.reloadOwed = flag(j, "reload_owed");
  req.nextDue = timeAt(j, "next_due");
  if (auto a = j.find("failed_attempt"); a != j.end() && a->is_object()) {
    const std::optional<sys::TimePoint> started = timeAt(*a, "started"), ended = timeAt(*a, "ended");
    if (!started || !ended) return sys::Error("cycle request: failed_attempt without its times");
    req.failedAttempt = FailedAttempt{*started, *ended, text(*a, "failure")};
  }
  // An attempt request carries nothing else to record, so it is refused here rather than passed on
  // empty.
  if (req.kind == cycleRequest::Kind::kAttempt && !req.failedAttempt) {
    return sys::Error("cycle request: attempt without failed_attempt");
  }
  // With 80 bytes of JSON, eol is 80 and the configuration starts at byte 81; if nothing follows
  // the newline, it is empty.
  req.config = std::string(bytes.substr(eol + 1));
  return req;
}

std::string encodeResult(const cycleResult& res) {
  Json j;
  j["config_error"] = res.configError;
  j["start_error"] = res.startError;
  j["period_ns"] = res.period.count();
  j["cycle_limit_ns"] = res.cycleLimit.count();
  j["telemetry"] = res.telemetry;
  j["identity"] = identityJson(res.identity);
  j["reload_owed"] = res.reloadOwed;
  j["failed"] = res.failed;
  return dump(j) + "\n";
}

sys::Result<cycleResult> decodeResult(std::string_view bytes) {
  const Json j = parseObject(bytes);
  if (j.is_null()) return sys::Error("cycle result: not a result");
  cycleResult res;
  res.configError = text(j, "config_error");
  res.startError = text(j, "start_error");
  // A missing or non-integer duration arrives as zero, not as an error.
  res.period = nanosAt(j, "period_ns");
  res.cycleLimit = nanosAt(j, "cycle_limit_ns");
  res.telemetry = flag(j, "telemetry");
  res.identity = identityOf(j);
  res.reloadOwed = flag(j, "reload_owed");
  if (auto it = j.find("failed"); it != j.end() && it->is_array()) {
    for (const Json& part : *it) {
      if (part.is_string()) res.failed.push_back(part.get<std::string>());
    }
  }
  return res;
}

}  // namespace fenlo::daemon
