/*
 * Checks how InterfaceUp chooses its source and reads the answer, using a fake runner and a fake
 * file system so that no real interface is needed. A table covers both sources, including their
 * failures, and a separate test puts a FIFO where the operstate file belongs.
 */
#include "internal/sys/netif.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

#include "tests/support/fakes.h"

namespace fenlo::sys {
namespace {

// Must match the path InterfaceUp builds for the name fenlo0, which both tests pass.
constexpr const char* kOperstate = "/sys/class/net/fenlo0/operstate";

TEST(InterfaceUpTest, IpDecidesWhereInstalledElseTheKernelsOperstate) {
  const struct {
    const char* name;
    bool ip;
    std::optional<testing::FakeRunner::Answer> ipAnswer;  // when ip is installed
    // Several ip cases set this to contradict the command: "down" beside an UP flag still wants
    // true, and "up" beside LOWER_UP alone still wants false, so reading the wrong source fails
    // the test.
    std::optional<std::string> operstate;
    std::optional<bool> want;  // none: not found
    // Looked at only when want is empty, and matched as a part of the error text.
    std::string error;
  } cases[] = {
      {"ip: UP in the flags", true, testing::FakeRunner::Answer{"7: fenlo0: <POINTOPOINT,UP,LOWER_UP> mtu 1300\n"}, "down\n", true, ""},
      {"ip: UP last", true, testing::FakeRunner::Answer{"7: fenlo0: <NO-CARRIER,UP> mtu 1300\n"}, std::nullopt, true, ""},
      {"ip: LOWER_UP alone is down", true, testing::FakeRunner::Answer{"7: fenlo0: <POINTOPOINT,LOWER_UP> mtu 1300\n"}, "up\n", false,
       ""},
      {"ip: no interface", true, testing::FakeRunner::Answer{"", testing::FakeRunner::ExitStatus(1)}, "up\n", std::nullopt,
       "exit status 1"},
      {"no ip: up", false, std::nullopt, "up\n", true, ""},
      {"no ip: a tunnel's unknown is up", false, std::nullopt, "unknown\n", true, ""},
      {"no ip: an empty file is up", false, std::nullopt, "", true, ""},
      {"no ip: down, with white space", false, std::nullopt, "  down \n", false, ""},
      {"no ip: no interface", false, std::nullopt, std::nullopt, std::nullopt,
       "open /sys/class/net/fenlo0/operstate: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    testing::FakeFileSystem files;
    if (c.ip) runner.installed.insert("ip");
    // The key is the whole command line joined with blanks, the same form in which calls records
    // it below.
    if (c.ipAnswer) runner.answers["ip link show fenlo0"] = *c.ipAnswer;
    if (c.operstate) files.Add(kOperstate, *c.operstate);
    const Result<bool> got = InterfaceUp(Context::Background(), runner, files, "fenlo0");
    // Exactly one command where ip is installed, and none where it is not.
    EXPECT_EQ(runner.calls, c.ip ? std::vector<std::string>{"ip link show fenlo0"} : std::vector<std::string>{});
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

// A FIFO or device in the file's place answers at once, never waited for.
TEST(InterfaceUpTest, OperstateThatIsNoRegularFileIsNotFound) {
  testing::FakeRunner runner;
  testing::FakeFileSystem files;
  // ip is not installed in this runner, so the look-up reaches the file, and its type alone must
  // give the error.
  files.AddSpecial(kOperstate, S_IFIFO);
  const Result<bool> got = InterfaceUp(Context::Background(), runner, files, "fenlo0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read /sys/class/net/fenlo0/operstate: not a regular file");
}

}  // namespace
}  // namespace fenlo::sys
