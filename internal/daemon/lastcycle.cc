/*
 * Turns a cycle record into indented JSON and back, and moves that text to and from disk. Both
 * directions share one table of outcome names and pass reasons through RecordText. Decoding works
 * from the outside in: the text must be an object, then a helper checks each part, and the first
 * error ends the whole decode. Stages are decoded before the start and end times, because whether
 * those times are required depends on there being stages.
 */
#include "internal/daemon/lastcycle.h"

#include <nlohmann/json.hpp>

#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::daemon {
namespace {

using RecordJson = nlohmann::ordered_json;

// Searched by value when writing and by name when reading. An outcome without a row would be
// written as "unknown", which outcomeNamed then refuses, so a new StageOutcome needs one here.
constexpr std::pair<StageOutcome, std::string_view> kOutcomes[] = {{StageOutcome::kOk, "ok"},
                                                                  {StageOutcome::kChanged, "changed"},
                                                                  {StageOutcome::kFailed, "failed"},
                                                                  {StageOutcome::kSkipped, "skipped"},
                                                                  {StageOutcome::kDegraded, "degraded"}};

sys::Error badRecord(std::string_view why) { return sys::Error("daemon: last cycle record: " + std::string(why)); }

sys::Result<std::string> textField(const RecordJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return badRecord(std::string(key) + " is not a text");
  return it->get<std::string>();
}

sys::Result<sys::TimePoint> timeField(const RecordJson& j, const char* key) {
  const std::string t = TRY(textField(j, key));
  return sys::ParseRFC3339(t);
}

sys::Result<StageOutcome> outcomeNamed(const std::string& name) {
  for (const auto& [o, n] : kOutcomes) {
    if (n == name) return o;
  }
  return badRecord("unknown outcome " + sys::Quote(name));
}

sys::Result<StageRecord> decodeStage(const RecordJson& j) {
  if (!j.is_object()) return badRecord("a stage is not an object");
  StageRecord s;
  s.name = TRY(textField(j, "name"));
  s.outcome = TRY(outcomeNamed(TRY(textField(j, "outcome"))));
  s.reason = RecordText(TRY(textField(j, "reason")));
  // A missing certs key is accepted, since only the rotation stage is written with one.
  if (auto certs = j.find("certs"); certs != j.end()) {
    if (!certs->is_array()) return badRecord("certs is not a list");
    for (const RecordJson& c : *certs) {
      if (!c.is_object()) return badRecord("a cert is not an object");
      // One TRY per statement: clang leaks a member already built when a
      // later TRY in the same initialiser returns.
      std::string kind = TRY(textField(c, "kind"));
      // Kept as text and not parsed as a time, so the "" of an unknown end date passes.
      std::string notAfter = TRY(textField(c, "not_after"));
      s.certs.push_back(CertEnd{std::move(kind), std::move(notAfter)});
    }
  }
  return s;
}

sys::Result<FailedAttempt> decodeAttempt(const RecordJson& j) {
  if (!j.is_object()) return badRecord("failed_attempt is not an object");
  // The TRYs can share an initialiser here: the members built before the last one are time points,
  // which own no memory.
  return FailedAttempt{TRY(timeField(j, "started")), TRY(timeField(j, "ended")),
                       RecordText(TRY(textField(j, "failure")))};
}

// The end of a cut: the last whole UTF-8 sequence before limit.
size_t cutAt(std::string_view s, size_t limit) {
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  // s[limit] is the first byte dropped, so the kept part ends on a whole sequence once that byte
  // no longer continues one.
  return limit;
}

}  // namespace

std::string RecordText(std::string_view text) {
  // Escaping comes before measuring because it lengthens the text: one bell byte becomes the four
  // characters \x07.
  std::string escaped = sys::EscapeControls(sys::JoinLines(text), sys::LineBreaks::kEscape);
  if (escaped.size() <= kReasonLimit) return escaped;
  // Three bytes stay free for the dots, which keeps the result within 512. cutAt reads the byte at
  // its limit, 509, and a text longer than 512 has one.
  escaped.resize(cutAt(escaped, kReasonLimit - 3));
  return escaped + "...";
}

std::string_view OutcomeName(StageOutcome o) {
  for (const auto& [known, name] : kOutcomes) {
    if (known == o) return name;
  }
  return "unknown";
}

std::string EncodeCycleRecord(const CycleRecord& record) {
  RecordJson j;
  // With only a failed attempt, started and ended were never set and are left out.
  // DecodeCycleRecord requires them under the same condition, so the two must change together.
  if (record.Finished() || !record.failedAttempt) {
    j["started"] = sys::FormatRFC3339(record.started);
    j["ended"] = sys::FormatRFC3339(record.ended);
  }
  if (record.nextDue) j["next_due"] = sys::FormatRFC3339(*record.nextDue);
  if (const std::optional<FailedAttempt>& a = record.failedAttempt) {
    j["failed_attempt"] = {{"started", sys::FormatRFC3339(a->started)},
                           {"ended", sys::FormatRFC3339(a->ended)},
                           {"failure", RecordText(a->failure)}};
  }
  j["stages"] = RecordJson::array();
  for (const StageRecord& s : record.stages) {
    RecordJson stage = {{"name", s.name}, {"outcome", OutcomeName(s.outcome)}, {"reason", RecordText(s.reason)}};
    // Rotation gets the key even when its list is empty; certs held by another stage are not
    // written.
    if (s.name == "rotation") {
      stage["certs"] = RecordJson::array();
      for (const CertEnd& c : s.certs) stage["certs"].push_back({{"kind", c.kind}, {"not_after", c.notAfter}});
    }
    j["stages"].push_back(std::move(stage));
  }
  // A reason quoting bytes that are not UTF-8 gets U+FFFD instead of failing the record.
  return j.dump(2, ' ', false, RecordJson::error_handler_t::replace) + "\n";
}

sys::Result<CycleRecord> DecodeCycleRecord(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // the next check covers both.
  const RecordJson j = RecordJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return badRecord("not a JSON object");
  CycleRecord r;
  if (j.contains("failed_attempt")) r.failedAttempt = TRY(decodeAttempt(j["failed_attempt"]));
  auto stages = j.find("stages");
  if (stages == j.end() || !stages->is_array()) return badRecord("stages is not a list");
  for (const RecordJson& s : *stages) r.stages.push_back(TRY(decodeStage(s)));
  // Only a failed attempt may stand without a finished cycle beside it.
  if (r.Finished() || !r.failedAttempt) {
    r.started = TRY(timeField(j, "started"));
    r.ended = TRY(timeField(j, "ended"));
  }
  // May be absent, but a null is refused like any other value that is not a text.
  if (j.contains("next_due")) r.nextDue = TRY(timeField(j, "next_due"));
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
