/*
 * Drives the ledger through a fake host whose files can be planted, made to fail and read back,
 * and whose commands get scripted answers. The file and unit tests make a change through the
 * ledger, then hold the record against what the fake shows. Undo is tried on an entry copied out
 * of the record, with the bytes on disk swapped in between. The record's JSON form is tested by
 * itself, by encoding entries and decoding them again.
 */
#include "internal/ledger/ledger.h"

#include "internal/ledger/detail.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::ledger {
namespace {

constexpr const char* kPath = "/etc/thing/thing.conf";

class LedgerTest : public ::testing::Test {
 protected:
  // FileOptions defaults to kMustExist for the parent folder, so it has to be there before a test
  // writes kPath.
  LedgerTest() { fake.files.AddDir("/etc/thing"); }
  std::vector<Entry> entries() { return *ledger.Entries(); }
  testing::FakeHost fake;
  // Must come after fake: members are built in the order they are declared, and the ledger keeps a
  // reference to the host it is given.
  Ledger ledger{fake.host};
  sys::Context ctx = sys::Context::Background();
};

TEST_F(LedgerTest, AFileKeepsItsOriginalAndIsUndoneOnlyWhileItIsWhatWasWritten) {
  fake.files.Add(kPath, "original\n", 0640);
  ASSERT_TRUE(ledger.WriteFile(kPath, "ours v1\n", {.mode = 0644}));
  // A second write has to update the same entry and leave the kept copy alone; were the copy taken
  // again, "ours v1" would pass for the original.
  ASSERT_TRUE(ledger.WriteFile(kPath, "ours v2\n", {.mode = 0644}));
  ASSERT_EQ(entries().size(), 1U);
  const Entry e = entries()[0];
  EXPECT_EQ(e.Written, Digest("ours v2\n"));
  EXPECT_EQ(e.Pending, "");
  EXPECT_EQ(fake.files.Find(e.KeptCopy)->data, "original\n");
  // The copy is private whatever the original's mode was, so 0640 has to travel in the entry for
  // the undo below to restore it.
  EXPECT_EQ(fake.files.Find(e.KeptCopy)->mode, 0600U);
  EXPECT_EQ(e.KeptMode, 0640U);

  // Someone else's bytes stay.
  fake.files.Add(kPath, "edited\n");
  sys::Result<Undone> left = ledger.Undo(ctx, e);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->outcome, Undone::Outcome::kLeft);
  EXPECT_EQ(fake.files.Find(kPath)->data, "edited\n");

  // An undo that left the file alone used nothing up, so the same entry works once the agent's
  // bytes are back.
  fake.files.Add(kPath, "ours v2\n");
  sys::Result<Undone> done = ledger.Undo(ctx, e);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->detail, "put back the original /etc/thing/thing.conf");
  EXPECT_EQ(fake.files.Find(kPath)->data, "original\n");
  EXPECT_EQ(fake.files.Find(kPath)->mode, 0640U);
  ASSERT_TRUE(ledger.Forget(e));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(fake.files.Exists(e.KeptCopy));
}

TEST_F(LedgerTest, AKillBetweenRecordAndWriteLeavesAnEntryBothVersionsAnswerTo) {
  ASSERT_TRUE(ledger.WriteFile(kPath, "old\n", {}));
  // The write of the new version fails as a kill would leave it: recorded
  // as begun, not confirmed.
  fake.files.Fail("write", kPath, sys::Error("killed"));
  ASSERT_FALSE(ledger.WriteFile(kPath, "new\n", {}));
  Entry e = entries()[0];
  EXPECT_EQ(e.Written, Digest("old\n"));
  // A real kill keeps Pending; the failure path clears it. Either way the
  // bytes on disk are the agent's.
  e.Pending = Digest("new\n");
  // "old" matches Written and "new" matches Pending. Nothing was at the path before the first
  // write, so undoing means removing, and each round has to plant the file again.
  for (const char* onDisk : {"old\n", "new\n"}) {
    SCOPED_TRACE(onDisk);
    fake.files.Add(kPath, onDisk);
    sys::Result<Undone> undone = ledger.Undo(ctx, e);
    ASSERT_TRUE(undone);
    EXPECT_EQ(undone->outcome, Undone::Outcome::kDone);
    EXPECT_FALSE(fake.files.Exists(kPath));
  }
}

TEST_F(LedgerTest, AFailedFirstWriteRecordsNothing) {
  fake.files.Add(kPath, "original\n");
  fake.files.Fail("write", kPath, sys::Error("disk full"));
  ASSERT_FALSE(ledger.WriteFile(kPath, "ours\n", {}));
  // An entry left behind here would claim a path that still holds the original.
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fake.files.List(OriginalsDir)->empty()) << "the kept copy went too";
}

TEST_F(LedgerTest, UnitsAreRecordedOnlyWhenTheirStateChanges) {
  // Exit statuses 1 and 3 stand for not enabled and not running, so both halves of EnableUnit have
  // something to change.
  fake.runner.On("systemctl is-enabled --quiet a.service", "", testing::FakeRunner::ExitStatus(1));
  fake.runner.On("systemctl is-active --quiet a.service", "", testing::FakeRunner::ExitStatus(3));
  ASSERT_TRUE(ledger.EnableUnit(ctx, "a.service", sys::Now::kYes));
  // b.service was enabled and running already: the administrator's.
  ASSERT_TRUE(ledger.EnableUnit(ctx, "b.service", sys::Now::kYes));
  fake.runner.On("systemctl is-enabled c.service", "masked\n");
  ASSERT_TRUE(ledger.MaskUnit(ctx, "c.service"));
  const std::vector<Entry> got = entries();
  // Both entries belong to a.service, one for each state that changed. Enabled is recorded before
  // started, so undoing newest first stops the unit before disabling it.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].kind, Kind::kUnitEnabled);
  EXPECT_EQ(got[1].kind, Kind::kUnitStarted);
  EXPECT_EQ(fake.runner.calls.back(), "systemctl is-enabled c.service") << "an existing mask is not repeated";
}

TEST_F(LedgerTest, TheRecordRoundTripsAndADamagedOneIsAnError) {
  Entry file = Entry::Of(Kind::kFile, kPath);
  file.Written = Digest("x");
  file.KeptCopy = "/var/lib/fenlo/originals/thing.conf-1";
  file.KeptMode = 0640;
  file.KeptUID = 7;
  Entry section = Entry::Of(Kind::kSection, "/etc/pacman.conf");
  section.Written = "\n[fenloarch]\nServer = x\n";
  Entry source = Entry::Of(Kind::kFile, "/etc/apt/sources.list.d/grafana.list");
  source.Stays = "with the package alloy";
  const std::vector<Entry> all = {file, section, source, Entry::Of(Kind::kPackage, "alloy")};
  sys::Result<std::vector<Entry>> back = detail::DecodeRecord(detail::EncodeRecord(all));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), all.size());
  // Entry has no equality of its own, and Same looks at kind and target only, so the encoded forms
  // are compared.
  EXPECT_EQ(detail::EncodeRecord(*back), detail::EncodeRecord(all));
  // Equal encodings would not show a field the encoder leaves out, so one is read directly.
  EXPECT_EQ((*back)[0].KeptUID, 7U);

  // In turn: no JSON at all, a list at the top, entries that are not a list, an entry without a
  // target, and a kind that does not exist.
  for (const char* damaged : {"", "[]", R"({"entries":{}})", R"({"entries":[{"kind":"file"}]})",
                              R"({"entries":[{"kind":"sofa","target":"/x"}]})"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(detail::DecodeRecord(damaged));
  }
}

}  // namespace
}  // namespace fenlo::ledger
