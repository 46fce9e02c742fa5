/*
 * Exercises the log file helpers against real files in a temporary directory: picking the
 * directory out of LOGS_DIRECTORY, appending across a rename, and the errors for a path that
 * cannot be opened.
 */
#include "internal/sys/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sys/filesystem.h"
#include "tests/support/tempdir.h"

namespace fenlo::sys {
namespace {

class LogFileTest : public testing::TempDirTest {};

TEST_F(LogFileTest, ServiceLogsDirectoryIsTheFirstNamed) {
  const struct {
    const char* value;
    // In "/a:/b" the colon is at index 2, so the first two characters are kept; without a colon
    // the whole value is.
    std::string want;
  } cases[] = {{nullptr, ""}, {"", ""}, {"/var/log/fenlo-agent", "/var/log/fenlo-agent"}, {"/a:/b", "/a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Environment env;
    if (c.value != nullptr) env.Set("LOGS_DIRECTORY", c.value);
    EXPECT_EQ(ServiceLogsDirectory(env), c.want);
  }
}

TEST_F(LogFileTest, AppendsCreatingTheFileOnceAndFollowsARotation) {
  const std::string log = path("agent.log");
  ASSERT_TRUE(AppendToFile(log, "one\n"));
  ASSERT_TRUE(AppendToFile(log, "two\n"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The umask cuts the mode given at creation: 022 leaves 0644, while 077 would give 0600 and fail
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  RealFileSystem fs;
  EXPECT_EQ(*fs.ReadFile(log), "one\ntwo\n");

  // logrotate renames the file away; the next record starts a new one.
  std::filesystem::rename(log, log + ".1");
  ASSERT_TRUE(AppendToFile(log, "three\n"));
  EXPECT_EQ(*fs.ReadFile(log), "three\n");
  EXPECT_EQ(*fs.ReadFile(log + ".1"), "one\ntwo\n");
}

TEST_F(LogFileTest, FailuresNameThePath) {
  const std::string missing = path("no/such/dir/agent.log");
  Status st = AppendToFile(missing, "x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + missing + ": No such file or directory");
  // A link planted where the log goes is not followed.
  std::filesystem::create_symlink(path("elsewhere"), path("link.log"));
  // The link's target does not exist, so following it would create the file, which the next check
  // would notice.
  EXPECT_FALSE(AppendToFile(path("link.log"), "x\n"));
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
}

}  // namespace
}  // namespace fenlo::sys
