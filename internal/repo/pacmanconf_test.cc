/*
 * Checks how a repository section is found in pacman's configuration, first in a single text and
 * then through Include lines and glob patterns. The include tests run on an in-memory file system
 * that each test fills before calling the fixture's declares. Results are compared as declared or
 * not, and failures by their whole error text, which names the path that could not be read.
 */
#include "internal/repo/pacmanconf.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::repo {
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
    // The line under test stands between two others, so a match must work in the middle of a text
    // and not just at its start.
    EXPECT_EQ(hasSection("[options]\n" + c.line + "\nServer = x\n", "fenloarch"), c.declared);
  }
}

// The main configuration is passed as text and never added to the fake file system; only the files
// it includes have to exist there.
class DeclaresSectionTest : public ::testing::Test {
 protected:
  sys::Result<bool> declares(const std::string& conf) {
    return DeclaresSection(fs_, "/etc/pacman.conf", conf, "fenloarch");
  }
  testing::FakeFileSystem fs_;
};

TEST_F(DeclaresSectionTest, FollowsIncludesAndTheirGlobs) {
  fs_.Add("/etc/pacman.d/mirrorlist", "Server = https://mirror/$repo/os/$arch\n");
  // This file has an Include of its own, so a glob that names it leads one level further, to the
  // mirrorlist.
  fs_.Add("/etc/pacman.d/repos/10-core.conf", "[core]\nInclude = /etc/pacman.d/mirrorlist\n");
  fs_.Add("/etc/pacman.d/repos/20-fleet.conf", "[fenloarch] # by hand\nServer = x\n");
  // The hidden file and other.txt declare the section too. The glob check at the end shows that a
  // bare * finds the second but not the first.
  fs_.Add("/etc/pacman.d/repos/.hidden.conf", "[fenloarch]\n");
  fs_.Add("/etc/pacman.d/repos/other.txt", "[fenloarch]\n");
  // The pattern 2?-*.conf fits 20-fleet.conf but not 10-core.conf, so the section is reached
  // through two levels of Include and a trailing comment.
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
    // A failed lookup must stop here, because the next line reads the value.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.declared);
  }
  // A wildcard never matches a leading dot, as with glob(3).
  EXPECT_EQ(expandGlob(fs_, "/etc/pacman.d/repos/*"),
            (std::vector<std::string>{"/etc/pacman.d/repos/10-core.conf", "/etc/pacman.d/repos/20-fleet.conf",
                                      "/etc/pacman.d/repos/other.txt"}));
}

// pacman refuses a configuration whose includes it cannot read, so the
// agent does not edit one either.
TEST_F(DeclaresSectionTest, UnreadableIncludeIsAnError) {
  // The file includes itself, so only the depth limit ends the reading; the result is an error
  // rather than "not declared".
  fs_.Add("/etc/pacman.d/loop", "[x]\nInclude = /etc/pacman.d/loop\n");
  struct Case {
    std::string name, conf, error;
  } cases[] = {
      {"missing file", "[core]\nInclude = /etc/pacman.d/gone\n",
       "read /etc/pacman.d/gone: open /etc/pacman.d/gone: No such file or directory"},
      {"glob matching nothing", "[core]\nInclude = /etc/pacman.d/*.none\n",
       "read /etc/pacman.d/*.none: open /etc/pacman.d/*.none: No such file or directory"},
      {"include loop", "[core]\nInclude = /etc/pacman.d/loop\n", "read /etc/pacman.d/loop: Include nested too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<bool> got = declares(c.conf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace fenlo::repo
