#include "internal/daemon/lastcycle.h"

#include <nlohmann/json.hpp>

#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::daemon {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::pair<StageOutcome, std::string_view> kOutcomes[] = {{StageOutcome::kOk, "ok"},
                                                                  {StageOutcome::kChanged, "changed"},
                                                                  {StageOutcome::kFailed, "failed"},
                                                                  {StageOutcome::kSkipped, "skipped"}};

sys::Error bad(std::string_view why) { return sys::Error("daemon: last cycle record: " + std::string(why)); }

sys::Result<std::string> text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return bad(std::string(key) + " is not a text");
  return it->get<std::string>();
}

sys::Result<sys::TimePoint> time(const Json& j, const char* key) {
  const std::string t = TRY(text(j, key));
  return sys::ParseRFC3339(t);
}

sys::Result<StageOutcome> outcome(const std::string& name) {
  for (const auto& [o, n] : kOutcomes) {
    if (n == name) return o;
  }
  return bad("unknown outcome " + sys::Quote(name));
}

sys::Result<StageRecord> decodeStage(const Json& j) {
  if (!j.is_object()) return bad("a stage is not an object");
  StageRecord s;
  s.name = TRY(text(j, "name"));
  s.outcome = TRY(outcome(TRY(text(j, "outcome"))));
  s.reason = TRY(text(j, "reason"));
  if (auto certs = j.find("certs"); certs != j.end()) {
    if (!certs->is_array()) return bad("certs is not a list");
    for (const Json& c : *certs) {
      if (!c.is_object()) return bad("a cert is not an object");
      s.certs.push_back(CertEnd{TRY(text(c, "kind")), TRY(text(c, "not_after"))});
    }
  }
  return s;
}

}  // namespace

std::string_view OutcomeName(StageOutcome o) {
  for (const auto& [known, name] : kOutcomes) {
    if (known == o) return name;
  }
  return "unknown";
}

std::string EncodeCycleRecord(const CycleRecord& record) {
  Json j;
  j["started"] = sys::FormatRFC3339(record.started);
  j["ended"] = sys::FormatRFC3339(record.ended);
  if (record.nextDue) j["next_due"] = sys::FormatRFC3339(*record.nextDue);
  j["stages"] = Json::array();
  for (const StageRecord& s : record.stages) {
    Json stage = {{"name", s.name}, {"outcome", OutcomeName(s.outcome)}, {"reason", s.reason}};
    if (s.name == "rotation") {
      stage["certs"] = Json::array();
      for (const CertEnd& c : s.certs) stage["certs"].push_back({{"kind", c.kind}, {"not_after", c.notAfter}});
    }
    j["stages"].push_back(std::move(stage));
  }
  // A reason quoting bytes that are not UTF-8 gets U+FFFD instead of failing the record.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

sys::Result<CycleRecord> DecodeCycleRecord(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return bad("not a JSON object");
  CycleRecord r;
  r.started = TRY(time(j, "started"));
  r.ended = TRY(time(j, "ended"));
  if (j.contains("next_due")) r.nextDue = TRY(time(j, "next_due"));
  auto stages = j.find("stages");
  if (stages == j.end() || !stages->is_array()) return bad("stages is not a list");
  for (const Json& s : *stages) r.stages.push_back(TRY(decodeStage(s)));
  return r;
}

sys::Status WriteCycleRecord(sys::FileSystem& files, const std::string& path, const CycleRecord& record) {
  return files.AtomicReplace(path, EncodeCycleRecord(record), 0644);
}

sys::Result<CycleRecord> ReadCycleRecord(sys::FileSystem& files, const std::string& path) {
  const std::string bytes = TRY(files.ReadFile(path));
  return DecodeCycleRecord(bytes);
}

}  // namespace fenlo::daemon
