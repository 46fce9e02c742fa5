#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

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

// Files that anyone may have put in place: only a regular file within the
// cap is read, and nothing waits, whatever is at the path.
TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotAFileWithinTheCap) {
  constexpr size_t kCap = 8;
  ASSERT_TRUE(fs_.WriteFile(path("normal"), "12345678", 0644));
  ASSERT_TRUE(fs_.WriteFile(path("big"), "123456789", 0644));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(path("normal").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(fs_.MkdirAll(path("dir")));
  struct Case {
    std::string path;
    const ErrorKind* kind;  // nullptr: read
  } cases[] = {
      {path("normal"), nullptr},
      {path("link"), nullptr},
      {path("big"), &ErrTooLarge},
      // Regular, but with a size of 0 on stat: the cap holds on what is read.
      {"/proc/self/status", &ErrTooLarge},
      {path("fifo"), &ErrNotRegular},
      {"/dev/zero", &ErrNotRegular},
      {path("dir"), &ErrNotRegular},
      {path("missing"), &ErrNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<std::string> got = fs_.ReadRegularFile(c.path, kCap);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "12345678");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().text();
    }
  }
}

// The plain read is the same capped read, at kReadLimit, and its refusals
// say what was wrong in words.
TEST_F(FilesTest, ReadFileIsTheCappedRegularReadAndSaysWhy) {
  ASSERT_TRUE(fs_.WriteFile(path("limit"), std::string(kReadLimit, 'x'), 0644));
  ASSERT_TRUE(fs_.WriteFile(path("over"), std::string(kReadLimit + 1, 'x'), 0644));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  EXPECT_EQ(fs_.ReadFile(path("limit"))->size(), kReadLimit);
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {path("over"), "read " + path("over") + ": larger than 1 MiB"},
      {path("fifo"), "read " + path("fifo") + ": not a regular file"},
      {path("zero"), "read " + path("zero") + ": not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const Result<std::string> got = fs_.ReadFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(TooLargeError("/p", 64 << 10).text(), "read /p: larger than 64 KiB");
  EXPECT_EQ(TooLargeError("/p", 1000).text(), "read /p: larger than 1000 bytes");
}

// What the user names as a stream is read to its end, waiting for its
// writer, but never past the cap: a device is cut off there.
TEST_F(FilesTest, ReadStreamReadsAPipeAndKeepsTheCap) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  std::thread writer([fifo = path("fifo")] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::write(fd, "token\n", 6);
    ::close(fd);
  });
  const Result<std::string> piped = fs_.ReadStream(path("fifo"), 64);
  writer.join();
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(*piped, "token\n");
  const Result<std::string> zero = fs_.ReadStream("/dev/zero", 64);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(ErrTooLarge)) << zero.error().text();
}

TEST_F(FilesTest, MkdirAllCreatesParents) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ + "/a/b/c"));
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
  EXPECT_TRUE(fs_.MkdirAll(dir_ + "/a/b/c"));  // existing is fine
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/f", "x", 0644));
  EXPECT_FALSE(fs_.MkdirAll(dir_ + "/f/g"));
}

// What AtomicReplace leaves behind for each mode rule and parent rule, and
// over a symbolic link: the data, the mode, a regular file at the path and
// no temporary file of its own.
TEST_F(FilesTest, AtomicReplaceModesParentsAndLinks) {
  struct Case {
    std::string name;
    std::string path;  // under dir_
    std::function<void(const std::string& path)> before;
    ReplaceOptions options;
    mode_t wantMode;
  };
  const auto existing = [this](mode_t mode) {
    return [this, mode](const std::string& path) {
      ASSERT_TRUE(fs_.WriteFile(path, "old", 0644));
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"new file gets mode", "f", nothing, {.mode = 0600}, 0600},
      {"set replaces an existing mode", "f", existing(0644), {.mode = 0600}, 0600},
      // 0602 is kept exactly: the umask (022) already had its say.
      {"keep keeps an existing mode", "f", existing(0602), {.mode = 0600, .modeRule = ModeRule::kKeep}, 0602},
      {"keep gives a new file mode", "f", nothing, {.mode = 0640, .modeRule = ModeRule::kKeep}, 0640},
      {"create makes missing parents", "a/b/f", nothing, {.mode = 0644, .parents = Parents::kCreate}, 0644},
      {"a link is replaced, not followed", "l/link",
       [this](const std::string& path) {
         ASSERT_TRUE(fs_.MkdirAll(dir_ + "/l"));
         ASSERT_TRUE(fs_.WriteFile(dir_ + "/target", "target bytes", 0600));
         ASSERT_EQ(::symlink((dir_ + "/target").c_str(), path.c_str()), 0);
       },
       {.mode = 0644}, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string path = dir_ + "/" + c.path;
    c.before(path);
    const Status st = fs_.AtomicReplace(path, "new", c.options);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*fs_.ReadFile(path), "new");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.wantMode);
    EXPECT_EQ(*fs_.List(Dir(path)), std::vector<std::string>{Base(path)}) << "a temporary file was left";
    if (c.path == "l/link") {
      EXPECT_EQ(*fs_.ReadFile(dir_ + "/target"), "target bytes");
    }
    if (c.path == "a/b/f") {
      EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
    }
  }
}

// Following a link (relative, through a second link) replaces the file at
// its end, beside that file, with its mode kept; the links stay.
TEST_F(FilesTest, AtomicReplaceFollowingLinksReplacesTheTarget) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ + "/real"));
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/real/conf", "old", 0644));
  ASSERT_EQ(::chmod((dir_ + "/real/conf").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("real/conf", (dir_ + "/middle").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/middle").c_str(), (dir_ + "/conf").c_str()), 0);
  const Status st = fs_.AtomicReplace(dir_ + "/conf", "new",
                                      {.mode = 0644, .modeRule = ModeRule::kKeep, .links = Links::kFollow});
  ASSERT_TRUE(st) << st.error().text();
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ + "/conf").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(*fs_.ReadFile(dir_ + "/real/conf"), "new");
  EXPECT_EQ(modeOf(dir_ + "/real/conf"), 0600u);
  EXPECT_EQ(*fs_.List(dir_ + "/real"), std::vector<std::string>{"conf"});

  // Nothing at the path yet: a new file there.
  ASSERT_TRUE(fs_.AtomicReplace(dir_ + "/fresh", "x", {.mode = 0644, .links = Links::kFollow}));
  EXPECT_EQ(*fs_.ReadFile(dir_ + "/fresh"), "x");
}

TEST_F(FilesTest, MakePrivateDirMakesOrTightensOnlyARealDirectory) {
  ASSERT_TRUE(fs_.MakePrivateDir(dir_ + "/a/private"));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(modeOf(dir_ + "/a/private"), 0700u);
  ASSERT_EQ(::chmod((dir_ + "/a/private").c_str(), 0777), 0);
  ASSERT_TRUE(fs_.MakePrivateDir(dir_ + "/a/private"));
  EXPECT_EQ(modeOf(dir_ + "/a/private"), 0700u);

  // A link, even to a directory of ours, or a file, is refused.
  ASSERT_EQ(::symlink((dir_ + "/a/private").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(fs_.MakePrivateDir(dir_ + "/link"));
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/file", "", 0600));
  EXPECT_FALSE(fs_.MakePrivateDir(dir_ + "/file"));
}

TEST_F(FilesTest, AtomicReplaceNeedsTheParentUnlessAskedToCreateIt) {
  const Status st = fs_.AtomicReplace(dir_ + "/a/f", "x", {.mode = 0644});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotExist));
  EXPECT_FALSE(fs_.Exists(dir_ + "/a"));
}

// A temporary file of another writer (or a crash) is none of this writer's
// business: it is neither reused, nor widened into the new file, nor removed.
TEST_F(FilesTest, AtomicReplaceLeavesAnotherWritersTemporaryAlone) {
  const std::string path = dir_ + "/host.key";
  for (const std::string& leftover : {path + ".tmp", path + ".tmp123"}) {
    ASSERT_TRUE(fs_.WriteFile(leftover, "theirs", 0644));
  }
  ASSERT_TRUE(fs_.AtomicReplace(path, "secret", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*fs_.ReadFile(path), "secret");
  EXPECT_EQ(*fs_.List(dir_), (std::vector<std::string>{"host.key", "host.key.tmp", "host.key.tmp123"}));
  EXPECT_EQ(*fs_.ReadFile(path + ".tmp123"), "theirs");
}

// Two writers at once: with a shared temporary name one would rename or
// remove the other's file and fail; with names of their own both succeed
// every time and nothing is left but the file.
TEST_F(FilesTest, AtomicReplaceConcurrentWritersNeverCollide) {
  const std::string path = dir_ + "/state";
  std::vector<std::string> failures[2];
  const auto writer = [&](int id) {
    for (int i = 0; i < 25; ++i) {
      if (Status st = fs_.AtomicReplace(path, "writer " + std::to_string(id), 0644); !st) {
        failures[id].push_back(st.error().text());
      }
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  EXPECT_TRUE(failures[0].empty() && failures[1].empty()) << FormatList(failures[0]) << FormatList(failures[1]);
  EXPECT_EQ(*fs_.List(dir_), std::vector<std::string>{"state"});
  EXPECT_TRUE(*fs_.ReadFile(path) == "writer 0" || *fs_.ReadFile(path) == "writer 1");
}

// A failed rename (over a non-empty directory) leaves what was there and no
// temporary file; each attempt wrote a fresh temporary name, never a fixed one.
TEST_F(FilesTest, AtomicReplaceFailedRenameKeepsOldAndRemovesItsTemporary) {
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(fs_.MkdirAll(path));
  ASSERT_TRUE(fs_.WriteFile(path + "/inside", "x", 0644));
  std::vector<std::string> temporaries;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status st = fs_.AtomicReplace(path, "data", 0644);
    ASSERT_FALSE(st);
    const std::string text = st.error().text();  // "rename TMP PATH: reason"
    ASSERT_TRUE(text.starts_with("rename " + path + ".tmp")) << text;
    temporaries.push_back(text.substr(7, text.find(' ', 7) - 7));
    const std::string digits = temporaries.back().substr(path.size() + 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
  }
  EXPECT_NE(temporaries[0], temporaries[1]);
  EXPECT_EQ(*fs_.List(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(*fs_.ReadFile(path + "/inside"), "x");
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

// A link put in place of a file or an older link, never leaving a
// temporary beside it; reading one back tells a non-link and a missing
// path apart.
TEST_F(FilesTest, SymlinkReplacesAndReadLinkTellsWhatIsThere) {
  ASSERT_TRUE(fs_.WriteFile(path("file"), "x", 0644));
  ASSERT_TRUE(fs_.Symlink("/first", path("link")));
  ASSERT_TRUE(fs_.Symlink("/second", path("link")));
  ASSERT_TRUE(fs_.Symlink("/third", path("file")));
  EXPECT_EQ(*fs_.List(dir_), (std::vector<std::string>{"file", "link"}));
  EXPECT_EQ(fs_.ReadLink(path("link")).value_or(""), "/second");
  EXPECT_EQ(fs_.ReadLink(path("file")).value_or(""), "/third");
  ASSERT_TRUE(fs_.WriteFile(path("plain"), "x", 0644));
  const Result<std::string> plain = fs_.ReadLink(path("plain"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrNotLink));
  EXPECT_EQ(plain.error().text(), "readlink " + path("plain") + ": not a symbolic link");
  EXPECT_TRUE(fs_.ReadLink(path("missing")).error().Is(ErrNotExist));
  EXPECT_FALSE(fs_.Symlink("/x", path("missing/link")));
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
    // Temporary names differ from run to run (and the fake's carry no
    // digits): only their prefix is compared.
    const auto note = [&seen](const Status& st) {
      seen.push_back(st ? "ok" : std::regex_replace(st.error().text(), std::regex(R"(\.tmp[0-9]*)"), ".tmp*"));
    };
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
    for (const char* name : {"d", "d/key", "missing"}) {
      for (const size_t cap : {3, 2}) {
        const Result<std::string> read = fs.ReadRegularFile(dir_ + "/" + std::string(name), cap);
        seen.push_back(read ? "read " + *read : read.error().text());
      }
    }
    return seen;
  };
  const std::vector<std::string> real = outcome(fs_);
  EXPECT_EQ(outcome(fake), real);
  EXPECT_EQ(real[6], "leftover kept");
  EXPECT_EQ(real[7], std::to_string(0600));
}

}  // namespace
}  // namespace fenlo::sys
