/*
 * Tests reading and editing pacman's configuration on a fake file system, from single lines up to
 * undoing a ledger entry. The first tests cover what counts as a declared section, directly and
 * through Include lines. The SectionTextTest cases treat adding and removing as pure text
 * operations, and RemoveSectionTest repeats the removal through files, links and modes. Error and
 * detail texts are compared in full, so rewording a message in edit.cc or find.cc means changing
 * it here as well.
 */
#include "internal/pacmanconf/pacmanconf.h"

#include "internal/pacmanconf/detail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/fakes.h"

namespace fenlo::pacmanconf {
namespace {

TEST(HasSectionTest, ReadsLinesAsPacmanDoes) {
  struct Case {
    std::string line;
    bool declared;
  } cases[] = {
      {"[fenloarch]", true},
      {"  \t[fenloarch] \r", true},
      {"[fenloarch] # added by hand", true},
      {"[fenloarch]# no blank before the comment", true},
      {"#[fenloarch]", false},
      {"# [fenloarch]", false},
      {"[FenloArch]", false},
      {"[ fenloarch ]", false},  // pacman keeps the blanks: another repository's name
      {"Include = [fenloarch]", false},
      {"Server = x # [fenloarch]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line under test stands between two others, so it has to be recognised by itself and not
    // as the start or end of the text.
    EXPECT_EQ(detail::hasSection("[options]\n" + c.line + "\nServer = x\n", "fenloarch"), c.declared);
  }
}

class DeclaresSectionTest : public ::testing::Test {
 protected:
  sys::Result<bool> declares(const std::string& conf) {
    // The fake holds no /etc/pacman.conf: the text is passed in, and the path serves only to name
    // the file in the error about nesting.
    return DeclaresSection(fs_, "/etc/pacman.conf", conf, "fenloarch");
  }
  testing::FakeFileSystem fs_;
};

TEST_F(DeclaresSectionTest, FollowsIncludesAndTheirGlobs) {
  fs_.Add("/etc/pacman.d/mirrorlist", "Server = https://mirror/$repo/os/$arch\n");
  fs_.Add("/etc/pacman.d/repos/10-core.conf", "[core]\nInclude = /etc/pacman.d/mirrorlist\n");
  fs_.Add("/etc/pacman.d/repos/20-fleet.conf", "[fenloarch] # by hand\nServer = x\n");
  // Both this file and other.txt declare the section, so a glob that wrongly took them in could
  // not go unnoticed in the expandGlob check at the end.
  fs_.Add("/etc/pacman.d/repos/.hidden.conf", "[fenloarch]\n");
  fs_.Add("/etc/pacman.d/repos/other.txt", "[fenloarch]\n");
  // "2?-*.conf" picks 20-fleet.conf and not 10-core.conf. The comment after the pattern must be
  // cut first, or it would become part of the glob.
  fs_.Add("/etc/pacman.d/nested", "[extra]\nInclude = /etc/pacman.d/repos/2?-*.conf # fleet\n");
  struct Case {
    std::string name, conf;
    bool declared;
  } cases[] = {
      {"plain include without it", "[core]\nInclude = /etc/pacman.d/mirrorlist\n", false},
      {"glob names the file", "[options]\nInclude=/etc/pacman.d/repos/*.conf\n", true},
      {"nested include with a comment", "[core]\n  Include = /etc/pacman.d/nested # more\n", true},
      {"glob over directories", "[core]\nInclude = /etc/pacman.d/r*/[12]0-*.conf\n", true},
      {"any name the glob matches", "[core]\nInclude = /etc/pacman.d/repos/*.txt\n", true},
      {"commented include", "[core]\n#Include = /etc/pacman.d/repos/*.conf\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<bool> got = declares(c.conf);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.declared);
  }
  // A wildcard never matches a leading dot, as with glob(3).
  EXPECT_EQ(detail::expandGlob(fs_, "/etc/pacman.d/repos/*"),
            (std::vector<std::string>{"/etc/pacman.d/repos/10-core.conf", "/etc/pacman.d/repos/20-fleet.conf",
                                      "/etc/pacman.d/repos/other.txt"}));
}

// pacman refuses a configuration whose includes it cannot read, so the
// agent does not edit one either.
TEST_F(DeclaresSectionTest, UnreadableIncludeIsAnError) {
  // Includes itself: the text under test is depth 1, this file is read at depths 2 to 10, and the
  // next round, depth 11, is refused.
  fs_.Add("/etc/pacman.d/loop", "[x]\nInclude = /etc/pacman.d/loop\n");
  // The header is in the first bytes, but the file is 12 bytes over the limit. It must be refused
  // as a whole, not searched as far as the limit reaches.
  fs_.Add("/etc/pacman.d/huge", "[fenloarch]\n" + std::string(detail::FileLimit, '#'));
  // Opening a FIFO with no writer can block, and /dev/zero has no end, so neither may be read like
  // a plain file. The link checks that the type is taken from what it leads to.
  fs_.AddSpecial("/etc/pacman.d/fifo", S_IFIFO);
  fs_.AddSpecial("/dev/zero", S_IFCHR);
  fs_.AddLink("/etc/pacman.d/zero", "/dev/zero");
  struct Case {
    std::string name, conf, error;
  } cases[] = {
      {"missing file", "[core]\nInclude = /etc/pacman.d/gone\n",
       "read /etc/pacman.d/gone: open /etc/pacman.d/gone: No such file or directory"},
      {"glob matching nothing", "[core]\nInclude = /etc/pacman.d/*.none\n",
       "read /etc/pacman.d/*.none: open /etc/pacman.d/*.none: No such file or directory"},
      {"include loop", "[core]\nInclude = /etc/pacman.d/loop\n", "read /etc/pacman.d/loop: Include nested too deep"},
      {"a directory", "[core]\nInclude = /etc/pacman.d\n", "read /etc/pacman.d: not a regular file"},
      {"over the limit", "[core]\nInclude = /etc/pacman.d/huge\n",
       "read /etc/pacman.d/huge: larger than 1 MiB"},
      {"a FIFO", "[core]\nInclude = /etc/pacman.d/fifo\n", "read /etc/pacman.d/fifo: not a regular file"},
      {"a link to a device", "Include = /etc/pacman.d/zero\n", "read /etc/pacman.d/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<bool> got = declares(c.conf);
    ASSERT_FALSE(got);
    // The whole text is compared, which also shows that Read adds its "read PATH" prefix once and
    // not a second time to errors that already carry it.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The blank line and the comment belong to the section and must go with it. They also make the
// removal look past the first lines to find the header for its messages.
const std::string kSection =
    "\n# Fleet tools\n"
    "[fenloarch]\n"
    "Server = https://pkg/$repo\n";

// What is appended is recorded, and taking exactly that out again gives back
// every byte of the file, also what others wrote after it.
TEST(SectionTextTest, AddedThenRemovedLeavesEveryOtherByte) {
  const std::string admin = "# kept by hand\n\n[custom]\nServer = file:///srv\n";
  struct Case {
    std::string name, conf, appendedLater, want;
  } cases[] = {
      {"ends in a line feed", "[options]\n# a comment\n\n[core]\n", "", "[options]\n# a comment\n\n[core]\n"},
      {"no final line feed", "[options]\nHoldPkg = pacman", "", "[options]\nHoldPkg = pacman"},
      {"empty", "", "", ""},
      {"another section after it", "[options]\n", admin, "[options]\n" + admin},
      {"no final line feed, then more lines", "[options]", admin, "[options]\n" + admin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text to take out is the one Addition returned, not kSection. After "HoldPkg = pacman" it
    // starts with two line feeds; removing kSection alone would leave one of them behind.
    const std::string addition = Addition(c.conf, kSection);
    EXPECT_TRUE(detail::hasSection(c.conf + addition, "fenloarch"));
    std::optional<std::string> without = detail::Without(c.conf + addition + c.appendedLater, addition);
    ASSERT_TRUE(without);
    // In the last case "[options]" has no line feed of its own and the removed text supplied it,
    // so Without must put one back before the administrator's first line.
    EXPECT_EQ(*without, c.want);
  }
}

TEST(SectionTextTest, WithoutTakesTheLastOccurrenceOrNothing) {
  const std::string twice = "[a]\n" + kSection + "[b]\n" + kSection;
  // Append writes at the end of the file, so the last copy is the one taken out and an equal block
  // further up stays.
  EXPECT_EQ(detail::Without(twice, kSection), "[a]\n" + kSection + "[b]\n");
  // Edited by hand: a setting changed, the header commented out.
  const std::string edited = "[a]\n\n# Fleet tools\n[fenloarch]\nServer = https://mirror/$repo\n";
  const std::string commented = "[a]\n\n# Fleet tools\n#[fenloarch]\nServer = https://pkg/$repo\n";
  // One changed setting or one added '#' is enough for no match: removal never takes out part of a
  // section.
  for (const std::string& conf : {edited, commented, std::string()}) {
    SCOPED_TRACE(conf);
    EXPECT_EQ(detail::Without(conf, kSection), std::nullopt);
  }
  // An empty text would be found at the end of any file, so it has to count as not found.
  EXPECT_EQ(detail::Without("[a]\n", ""), std::nullopt);
}

class RemoveSectionTest : public ::testing::Test {
 protected:
  // Only Written is set here; the target and kind come from the initializer of entry_, and tests
  // that need a begun entry set Pending themselves.
  RemoveSectionTest() { entry_.Written = kSection; }
  sys::Result<ledger::Undone> remove() { return RemoveSection(fake_.host, entry_); }

  testing::FakeHost fake_;
  // Bound to a member of fake_, which is therefore declared first: members are initialized in the
  // order of their declaration.
  testing::FakeFileSystem& fs_ = fake_.files;
  ledger::Entry entry_ = ledger::Entry::Of(ledger::Kind::kSection, "/etc/pacman.conf");
};

TEST_F(RemoveSectionTest, TakesOutTheRecordedTextKeepingModeAndLink) {
  // Mode 0600 differs from the 0644 that replace passes along, so the journal below shows whether
  // the file's own mode was kept.
  fs_.Add("/etc/pacman.d/real.conf", "[options]\n# mine\n" + kSection + "\n[extra]\nInclude = x", 0600);
  fs_.AddLink("/etc/pacman.conf", "/etc/pacman.d/real.conf");
  sys::Result<ledger::Undone> undone = remove();
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_EQ(undone->outcome, ledger::Undone::Outcome::kDone);
  EXPECT_EQ(undone->detail, "removed [fenloarch] from /etc/pacman.conf");
  EXPECT_EQ(fs_.links.at("/etc/pacman.conf"), "/etc/pacman.d/real.conf");
  // The text before the section ends in a line feed, so none is added; the blank line before
  // [extra] was there already and is not part of what was recorded.
  EXPECT_EQ(fs_.Find("/etc/pacman.d/real.conf")->data, "[options]\n# mine\n\n[extra]\nInclude = x");
  // A single replacement, made at the link's target. Naming /etc/pacman.conf here would mean the
  // link had been overwritten by a plain file.
  EXPECT_EQ(fs_.journal, std::vector<std::string>{"replace /etc/pacman.d/real.conf 0600"});
}

TEST_F(RemoveSectionTest, WhatIsNotAsRecordedIsLeftAlone) {
  using Outcome = ledger::Undone::Outcome;
  const std::string edited = "[options]\n\n# Fleet tools\n[fenloarch]\nServer = https://mirror/$repo\n";
  struct Case {
    std::string name;
    std::optional<std::string> conf;  // none: no file
    std::string pending;
    Outcome outcome;
    std::string detail;
  } cases[] = {
      {"edited since", edited, "", Outcome::kLeft, "[fenloarch] in /etc/pacman.conf was changed since; left in place"},
      {"begun and never written", "[options]\n", "begun", Outcome::kNothing,
       "[fenloarch] was never added to /etc/pacman.conf"},
      {"file gone", std::nullopt, "", Outcome::kNothing, "/etc/pacman.conf is gone, and [fenloarch] with it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without files, so that the one with no conf really finds none.
    fs_.files.clear();
    if (c.conf) fs_.Add("/etc/pacman.conf", *c.conf);
    // This is what separates the first two cases: in both the recorded text is missing, and an
    // empty Pending means it was changed since, a filled one that it never arrived.
    entry_.Pending = c.pending;
    sys::Result<ledger::Undone> undone = remove();
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(undone->outcome, c.outcome);
    EXPECT_EQ(undone->detail, c.detail);
    if (c.conf) {
      EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, *c.conf);
    }
  }
  // Checked after the loop for all the cases: leaving a file alone means no write at all, not even
  // one of the same bytes.
  EXPECT_TRUE(fs_.journal.empty());
}

TEST_F(RemoveSectionTest, Errors) {
  fs_.Add("/etc/pacman.conf", kSection);
  // The section is found and cut out in memory, and only the write fails, so the error must carry
  // the "remove ... from" prefix and not report the section as removed.
  fs_.Fail("write", "/etc/pacman.conf", sys::Error::FromErrno("open", "/etc/pacman.conf.tmp", EROFS));
  sys::Result<ledger::Undone> undone = remove();
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().text(),
            "remove [fenloarch] from /etc/pacman.conf: open /etc/pacman.conf.tmp: Read-only file system");

  // Something other than a file at the path is not the same as a missing file: it must come back
  // as an error and not as "is gone".
  fs_.AddDir("/etc/pacman.conf");
  fs_.files.clear();
  undone = remove();
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().text(), "read /etc/pacman.conf: not a regular file");

  // The directory is still in place, so getting this message and not the one above shows that the
  // kind is checked before the file is read.
  undone = RemoveSection(fake_.host, ledger::Entry::Of(ledger::Kind::kFile, "/etc/pacman.conf"));
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().text(), "pacman.conf: not a section entry: /etc/pacman.conf");
}

}  // namespace
}  // namespace fenlo::pacmanconf
