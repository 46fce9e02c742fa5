/*
 * Runs the file functions on real files under the fixture's dir_, and the path helpers on plain
 * strings. The replacement tests look at content, mode and the ".tmp" sibling together, since a
 * replacement can get one right and another wrong.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/sys/files.h"
#include "tests/support/tempdir.h"

namespace fenlo::sys {
namespace {

class FilesTest : public testing::TempDirTest {
 protected:
  // The mask drops the file type bits; the path must exist, as the Result is dereferenced
  // unchecked.
  mode_t modeOf(const std::string& path) { return Stat(path)->st_mode & 07777; }
};

TEST_F(FilesTest, ReadMissingFileIsNotExist) {
  Result<std::string> r = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/missing: No such file or directory");
}

TEST_F(FilesTest, MkdirAllCreatesParents) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c"));
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c"));  // existing is fine
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x", 0644));
  // A regular file stands where the parent should be.
  EXPECT_FALSE(MkdirAll(dir_ + "/f/g"));
}

TEST_F(FilesTest, AtomicReplaceWritesWithModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/key";
  ASSERT_TRUE(AtomicReplace(path, "old", 0600));
  // The second call covers an existing target and the synced path.
  ASSERT_TRUE(AtomicReplace(path, "new", 0600, Durability::kSync));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

TEST_F(FilesTest, AtomicReplaceIgnoresWiderModeOfLeftoverTemporary) {
  const std::string path = dir_ + "/host.key";
  ASSERT_TRUE(WriteFile(path + ".tmp", "crash leftover", 0644));
  // Confirms the premise: a strict umask would have narrowed the leftover, and the 0600 check
  // below would prove nothing.
  ASSERT_EQ(modeOf(path + ".tmp"), 0644u);
  ASSERT_TRUE(AtomicReplace(path, "secret", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "secret");
}

TEST_F(FilesTest, AtomicReplaceFailureKeepsOldFileAndRemovesTemporary) {
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(MkdirAll(path));  // rename over a non-empty directory fails
  ASSERT_TRUE(WriteFile(path + "/inside", "x", 0644));
  Status st = AtomicReplace(path, "data", 0644);
  EXPECT_FALSE(st);
  // The rename fails after the data was written, so this checks the cleanup.
  EXPECT_FALSE(FileExists(path + ".tmp"));
  EXPECT_TRUE(FileExists(path + "/inside"));
}

TEST(PathTest, DirAndJoin) {
  EXPECT_EQ(Dir("/etc/fenlo/fenlo.yaml"), "/etc/fenlo");
  // The only slash is the root itself, which must not become an empty string.
  EXPECT_EQ(Dir("/etc"), "/");
  EXPECT_EQ(Dir("file"), ".");
  EXPECT_EQ(JoinPath("/etc/fenlo/tls/", "client.crt"), "/etc/fenlo/tls/client.crt");
}

}  // namespace
}  // namespace fenlo::sys
