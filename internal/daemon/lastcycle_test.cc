/*
 * Checks the JSON form of cycle records in memory, without touching a file. Records are encoded,
 * decoded and compared field by field; awkward reasons go through RecordText and through a
 * handwritten record; and malformed texts must be refused by DecodeCycleRecord.
 */
#include "internal/daemon/lastcycle.h"

#include <gtest/gtest.h>

namespace fenlo::daemon {
namespace {

// Whole seconds, so the comparisons do not depend on how a fraction of a second is written as
// text.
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
  EXPECT_EQ(back->stages[2].reason, "bad key \\xff");  // escaped, not a broken file

  EXPECT_FALSE(back->failedAttempt);

  // The same finished cycle again, now with a later failed attempt beside it: its four stages must
  // survive, and the removed due time must come back unset.
  r.nextDue.reset();
  r.failedAttempt = FailedAttempt{at(1765865000), at(1765865100), "signal: Killed"};
  back = DecodeCycleRecord(EncodeCycleRecord(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->nextDue);
  ASSERT_TRUE(back->failedAttempt);
  EXPECT_EQ(back->failedAttempt->started, at(1765865000));
  EXPECT_EQ(back->failedAttempt->ended, at(1765865100));
  EXPECT_EQ(back->failedAttempt->failure, "signal: Killed");
  EXPECT_EQ(back->stages.size(), 4U);

  // A failed attempt before any cycle finished stands alone.
  const CycleRecord alone{{}, {}, {}, std::nullopt, r.failedAttempt};
  const std::string text = EncodeCycleRecord(alone);
  // An unset time point is the Unix epoch, so writing the empty cycle's end would show 1970, while
  // the attempt's own "ended" lies in 2025. The blank after the colon matches the indented output;
  // without it the search could never find anything.
  EXPECT_EQ(text.find("\"ended\": \"1970"), std::string::npos) << text;
  back = DecodeCycleRecord(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->Finished());
  EXPECT_TRUE(back->failedAttempt);
}

// Reasons come from programs and servers: the record keeps each to one
// bounded line, whether it writes it or reads it.
TEST(CycleRecord, ReasonsAreOneBoundedLine) {
  // 600 letters keep 509, which is 512 less the three dots. The last row is 508 + 6 = 514 bytes,
  // and a cut at 509 would fall inside the first two-byte character, so it moves back to 508.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"E: Failed to fetch x\n  W: Some index files failed\n\n", "E: Failed to fetch x; W: Some index files failed"},
      {"bell\a and escape\x1b[31m", "bell\\x07 and escape\\x1b[31m"},
      {std::string(600, 'a'), std::string(509, 'a') + "..."},
      {std::string(508, 'a') + "\u00e9\u00e9\u00e9", std::string(508, 'a') + "..."},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(RecordText(c.in), c.want) << c.in;

  // In a raw string \n stays a backslash and an n, which the JSON parser turns into a real line
  // break. The reason therefore reaches RecordText as two lines, and this shows that reading joins
  // them too.
  const std::string hostile = R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[)"
                              R"({"name":"trust","outcome":"ok","reason":"a\nb"}]})";
  const sys::Result<CycleRecord> read = DecodeCycleRecord(hostile);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stages[0].reason, "a; b");
}

// The texts range from no JSON at all to a single missing or mistyped field deep inside.
// {"stages":[]} fails because, without stages or a failed attempt, the start and end times are
// required.
TEST(CycleRecord, RefusesWhatItCannotReadWhole) {
  for (const char* bad : {
           "", "[]", R"({"started":"x","ended":"2026-01-01T00:00:00Z","stages":[]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z"})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"trust","outcome":"fine","reason":""}]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"trust","outcome":"ok"}]})",
           R"({"started":"2026-01-01T00:00:00Z","ended":"2026-01-01T00:00:00Z","stages":[{"name":"rotation","outcome":"ok","reason":"","certs":[1]}]})",
           R"({"stages":[]})",  // neither a cycle nor a failed attempt
           R"({"stages":[],"failed_attempt":{"started":"2026-01-01T00:00:00Z","failure":"x"}})",
           R"({"stages":[],"failed_attempt":"killed"})",
       }) {
    EXPECT_FALSE(DecodeCycleRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace fenlo::daemon
