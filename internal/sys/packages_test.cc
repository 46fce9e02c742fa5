#include "internal/sys/packages.h"

#include <gtest/gtest.h>

#include "internal/sys/cmderror.h"
#include "tests/support/fakes.h"

namespace fenlo::sys {
namespace {

using Kind = PackageState::Kind;

TEST(FromDpkgStatusTest, OnlyAWholeInstallCountsAsInstalled) {
  const struct {
    std::string letters;
    Kind want;
    std::string status;
  } cases[] = {
      {"ii ", Kind::kInstalled, ""},
      {"hi ", Kind::kInstalled, ""},  // held, but installed whole
      {"un ", Kind::kAbsent, ""},
      {"rc ", Kind::kAbsent, ""},     // removed, configuration files kept
      {"iF ", Kind::kBroken, "iF"},   // half-configured: its configure step never ended
      {"iH ", Kind::kBroken, "iH"},   // half-installed
      {"iU ", Kind::kBroken, "iU"},   // unpacked, never configured
      {"it ", Kind::kBroken, "it"},   // triggers pending
      {"iW ", Kind::kBroken, "iW"},   // triggers awaited
      {"iiR", Kind::kBroken, "iiR"},  // reinstallation required
      {"", Kind::kBroken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.letters + "\"");
    const PackageState got = FromDpkgStatus(c.letters);
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(QueryPackageTest, AsksThePackageManagerOfTheFamily) {
  const struct {
    DistroFamily family;
    std::string command;
  } cases[] = {
      {DistroFamily::kDebian, "dpkg-query -W -f=${db:Status-Abbrev} alloy"},
      {DistroFamily::kArch, "pacman -Q alloy"},
      {DistroFamily::kFedora, "rpm -q alloy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testing::FakeRunner runner;
    // Found: dpkg's letters, or the other two's name and version.
    runner.On(c.command, c.family == DistroFamily::kDebian ? "ii " : "alloy 1.4.2-1\n");
    Result<PackageState> found = QueryPackage(Context::Background(), runner, c.family, "alloy");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->kind, Kind::kInstalled);
    EXPECT_EQ(runner.calls, std::vector<std::string>{c.command});

    // Exit status 1 is each tool's "no such package", whatever it says on
    // standard error (which the real runner puts into the error).
    for (const char* said : {"", "dpkg-query: no packages found matching alloy"}) {
      runner.On(c.command, "", WithStderr(testing::FakeRunner::ExitStatus(1), said));
      Result<PackageState> missing = QueryPackage(Context::Background(), runner, c.family, "alloy");
      ASSERT_TRUE(missing) << missing.error().text();
      EXPECT_EQ(missing->kind, Kind::kAbsent);
    }

    // Anything else is not an answer.
    runner.On(c.command, "", testing::FakeRunner::ExitStatus(2));
    Result<PackageState> failed = QueryPackage(Context::Background(), runner, c.family, "alloy");
    ASSERT_FALSE(failed);
    const std::string tool = c.command.substr(0, c.command.find(' '));
    EXPECT_EQ(failed.error().text(), "asking " + tool + " about alloy: exit status 2");
  }
  testing::FakeRunner runner;
  EXPECT_FALSE(QueryPackage(Context::Background(), runner, DistroFamily::kUnknown, "alloy"));
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace fenlo::sys
