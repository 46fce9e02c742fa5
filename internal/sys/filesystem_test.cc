#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/sys/filesystem.h"
#include "internal/sys/text.h"
#include "tests/support/fakes.h"
#include "tests/support/tempdir.h"

namespace fenlo::sys {
namespace {

class FilesTest : public testing::TempDirTest {
 protected:
  mode_t modeOf(const std::string& path) { return fs_.Stat(path)->mode & 07777; }
  RealFileSystem fs_;
};

TEST_F(FilesTest, ReadMissingFileIsNotExist) {
  Result<std::string> r = fs_.ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/missing: No such file or directory");
}

TEST_F(FilesTest, MkdirAllCreatesParents) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ + "/a/b/c"));
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
  EXPECT_TRUE(fs_.MkdirAll(dir_ + "/a/b/c"));  // existing is fine
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/f", "x", 0644));
  EXPECT_FALSE(fs_.MkdirAll(dir_ + "/f/g"));
}

TEST_F(FilesTest, AtomicReplaceWritesWithModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/key";
  ASSERT_TRUE(fs_.AtomicReplace(path, "old", 0600));
  ASSERT_TRUE(fs_.AtomicReplace(path, "new", {.mode = 0600}));
  EXPECT_EQ(*fs_.ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs_.Exists(path + ".tmp"));
}

TEST_F(FilesTest, AtomicReplaceIgnoresWiderModeOfLeftoverTemporary) {
  const std::string path = dir_ + "/host.key";
  ASSERT_TRUE(fs_.WriteFile(path + ".tmp", "crash leftover", 0644));
  ASSERT_EQ(modeOf(path + ".tmp"), 0644u);
  ASSERT_TRUE(fs_.AtomicReplace(path, "secret", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*fs_.ReadFile(path), "secret");
}

TEST_F(FilesTest, AtomicReplaceFailureKeepsOldFileAndRemovesTemporary) {
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(fs_.MkdirAll(path));  // rename over a non-empty directory fails
  ASSERT_TRUE(fs_.WriteFile(path + "/inside", "x", 0644));
  Status st = fs_.AtomicReplace(path, "data", 0644);
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs_.Exists(path + ".tmp"));
  EXPECT_TRUE(fs_.Exists(path + "/inside"));
}

TEST_F(FilesTest, RemoveRenameAndList) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ + "/d"));
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/b", "x", 0644));
  ASSERT_TRUE(fs_.Rename(dir_ + "/b", dir_ + "/a"));
  EXPECT_EQ(*fs_.List(dir_), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(fs_.Stat(dir_ + "/d")->IsDir());
  ASSERT_TRUE(fs_.Remove(dir_ + "/d"));
  ASSERT_TRUE(fs_.Remove(dir_ + "/a"));
  EXPECT_TRUE(fs_.List(dir_)->empty());
  Status gone = fs_.Remove(dir_ + "/a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotExist));
  EXPECT_TRUE(fs_.List(dir_ + "/missing").error().Is(ErrNotExist));
}

TEST_F(FilesTest, CreateTempMakesNewFilesWithDigitNames) {
  Result<std::string> a = fs_.CreateTemp(dir_, "fenloarch-*.key", "key bytes", 0600);
  Result<std::string> b = fs_.CreateTemp(dir_, "fenloarch-*.key", "other", 0600);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string name = std::filesystem::path(*a).filename();
  ASSERT_TRUE(name.starts_with("fenloarch-") && name.ends_with(".key")) << name;
  const std::string digits = name.substr(10, name.size() - 14);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(*fs_.ReadFile(*a), "key bytes");
  EXPECT_EQ(modeOf(*a), 0600u);

  EXPECT_TRUE(fs_.CreateTemp(dir_ + "/missing", "f-*", "x", 0600).error().Is(ErrNotExist));
}

TEST_F(FilesTest, LockIsExclusiveUntilReleased) {
  const std::string path = dir_ + "/.lock";
  Result<std::unique_ptr<FileLock>> first = fs_.Lock(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(modeOf(path), 0600u);
  Result<std::unique_ptr<FileLock>> second = fs_.Lock(path, std::chrono::milliseconds(60));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked));
  EXPECT_EQ(second.error().text(), "lock " + path + ": held by another process");
  first->reset();
  EXPECT_TRUE(fs_.Lock(path, std::chrono::milliseconds(0)));
}

// Dir and Base split as the callers expect at the edges: repeated and
// trailing separators, the root, the empty path.
TEST(PathTest, DirAndBase) {
  struct Case {
    std::string path, dir, base;
  };
  const Case cases[] = {
      {"/etc/fenlo/fenlo.yaml", "/etc/fenlo", "fenlo.yaml"},
      {"/etc", "/", "etc"},
      {"file", ".", "file"},
      {"a/b", "a", "b"},
      {"/", "/", ""},
      {"///", "/", ""},
      {"//a", "/", "a"},
      {"", ".", ""},
      {"/a/b/", "/a/b", ""},
      {"a/b//", "a/b", ""},
      {"a//b", "a", "b"},
      {"a/", "a", ""},
      {"./a", ".", "a"},
      {"../a", "..", "a"},
      {"a/.", "a", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(Dir(c.path), c.dir);
    EXPECT_EQ(Base(c.path), c.base);
  }
}

TEST(PathTest, JoinPathPutsExactlyOneSeparatorBetween) {
  struct Case {
    std::string dir, name, want;
  };
  const Case cases[] = {
      {"/etc/fenlo/tls/", "client.crt", "/etc/fenlo/tls/client.crt"},
      {"/etc", "fenlo", "/etc/fenlo"},
      {"a//", "//b", "a/b"},
      {"a", "b//c", "a/b//c"},
      {"/", "b", "/b"},
      {"", "b", "/b"},
      {"a", "", "a/"},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dir \"" + c.dir + "\", name \"" + c.name + "\"");
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}


// The shared in-memory fake must answer as the real file system does, or
// tests against it would pass for code that fails on disk. Both run the same
// steps under the same directory and must give the same results.
TEST_F(FilesTest, FakeAnswersLikeTheRealFileSystem) {
  testing::FakeFileSystem fake;
  fake.AddDir(dir_);
  const auto outcome = [this](FileSystem& fs) {
    std::vector<std::string> seen;
    const auto note = [&seen](const Status& st) { seen.push_back(st ? "ok" : st.error().text()); };
    Result<std::string> missing = fs.ReadFile(dir_ + "/missing");
    seen.push_back(missing.error().text() + (missing.error().Is(ErrNotExist) ? " [not exist]" : ""));
    seen.push_back(fs.Stat(dir_ + "/missing").error().text());
    note(fs.WriteFile(dir_ + "/no/such/dir/f", "x", 0644));
    note(fs.AtomicReplace(dir_ + "/no/such/dir/f", "x", 0644));
    note(fs.WriteFile(dir_ + "/key.tmp", "stale", 0644));
    note(fs.AtomicReplace(dir_ + "/key", "new", 0600));
    seen.push_back(fs.Exists(dir_ + "/key.tmp") ? "leftover kept" : "leftover gone");
    seen.push_back(std::to_string(fs.Stat(dir_ + "/key")->mode & 07777));
    note(fs.MkdirAll(dir_ + "/key/sub"));
    note(fs.MkdirAll(dir_ + "/d/e"));
    note(fs.Rename(dir_ + "/key", dir_ + "/d/key"));
    note(fs.Remove(dir_ + "/key"));
    note(fs.Remove(dir_ + "/d"));
    const Result<std::vector<std::string>> listed = fs.List(dir_ + "/d");
    seen.push_back(listed ? FormatList(*listed) : listed.error().text());
    return seen;
  };
  const std::vector<std::string> real = outcome(fs_);
  EXPECT_EQ(outcome(fake), real);
  EXPECT_EQ(real[6], "leftover gone");
  EXPECT_EQ(real[7], std::to_string(0600));
}

}  // namespace
}  // namespace fenlo::sys
