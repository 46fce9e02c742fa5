#include "internal/daemon/lastcycle.h"

#include <gtest/gtest.h>

namespace fenlo::daemon {
namespace {

sys::TimePoint at(long long unixSeconds) { return sys::TimePoint(std::chrono::seconds(unixSeconds)); }

TEST(CycleRecord, RoundTripsEveryField) {
  CycleRecord r;
  r.started = at(1765864800);
  r.ended = at(1765864812);
  r.nextDue = at(1765886400);
  r.stages = {{"rotation", StageOutcome::kChanged, "tls-client: rotated", {{"tls-server", "2027-01-01T00:00:00Z"}, {"tls-client", ""}}},
              {"trust", StageOutcome::kSkipped, "trust disabled", {}},
              {"repository", StageOutcome::kFailed, "bad key \xff", {}},
              {"telemetry", StageOutcome::kOk, "unchanged", {}}};
  sys::Result<CycleRecord> back = DecodeCycleRecord(EncodeCycleRecord(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->started, r.started);
  EXPECT_EQ(back->ended, r.ended);
  EXPECT_EQ(back->nextDue, r.nextDue);
  ASSERT_EQ(back->stages.size(), 4U);
  EXPECT_EQ(back->stages[0].certs.size(), 2U);
  EXPECT_EQ(back->stages[0].certs[0].notAfter, "2027-01-01T00:00:00Z");
  EXPECT_EQ(back->stages[1].outcome, StageOutcome::kSkipped);
  EXPECT_EQ(back->stages[2].outcome, StageOutcome::kFailed);
  EXPECT_EQ(back->stages[2].reason, "bad key \xEF\xBF\xBD");  // U+FFFD, not a broken file

  r.nextDue.reset();
  back = DecodeCycleRecord(EncodeCycleRecord(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->nextDue);
}

TEST(CycleRecord, RefusesWhatItCannotReadWhole) {
  for (const char* bad : {
           "", "[]", R"({"started":"x","ended":"2026-01-01T00:00:00Z","stages":[]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z"})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"trust","outcome":"fine","reason":""}]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"trust","outcome":"ok"}]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"rotation","outcome":"ok","reason":"","certs":[1]}]})",
       }) {
    EXPECT_FALSE(DecodeCycleRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace fenlo::daemon
