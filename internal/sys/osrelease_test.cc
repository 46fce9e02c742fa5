/*
 * Covers the three steps apart: text to fields, fields to family, and which file is read. The
 * first two run tables of cases through ParseOSRelease and FamilyOf, with no file system involved.
 * The last uses a fake file system that gains one file at a time, so its checks depend on their
 * order.
 */
#include "internal/sys/osrelease.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::sys {
namespace {

TEST(OSReleaseTest, ReadsIDAndIDLikeAsTheShellWould) {
  struct Case {
    std::string text;
    std::string id;
    std::vector<std::string> like;
  };
  // The less obvious rows: a commented ID is skipped, blanks around an assignment are trimmed,
  // doubled blanks in ID_LIKE give no empty entry, and BUILD_ID, VERSION_ID or a bare "=" do not
  // count as ID.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nID=debian\n", "debian", {}},
      {"ID=\"linuxmint\"\nID_LIKE=\"ubuntu debian\"\n", "linuxmint", {"ubuntu", "debian"}},
      {"ID='rocky'\nID_LIKE='rhel  centos fedora'\n", "rocky", {"rhel", "centos", "fedora"}},
      {"# ID=commented\n  ID=arch  \nBUILD_ID=rolling\n", "arch", {}},
      {"ID=\"a\\\"b\"\n", "a\"b", {}},
      {"ID=first\nID=second\n", "second", {}},
      {"IDX=no\nVERSION_ID=12\n=\n", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const OSRelease release = ParseOSRelease(c.text);
    EXPECT_EQ(release.ID, c.id);
    EXPECT_EQ(release.IDLike, c.like);
  }
}

TEST(OSReleaseTest, FamilyByIDFirstThenTheClosestLikeEntry) {
  struct Case {
    OSRelease release;
    DistroFamily family;
  };
  const std::vector<Case> cases = {
      {{"arch", {}}, DistroFamily::kArch},
      {{"manjaro", {"arch"}}, DistroFamily::kArch},
      {{"debian", {}}, DistroFamily::kDebian},
      {{"ubuntu", {"debian"}}, DistroFamily::kDebian},
      {{"linuxmint", {"ubuntu", "debian"}}, DistroFamily::kDebian},
      {{"fedora", {}}, DistroFamily::kFedora},
      {{"almalinux", {"rhel", "centos", "fedora"}}, DistroFamily::kFedora},
      {{"opensuse-tumbleweed", {"opensuse", "suse"}}, DistroFamily::kUnknown},
      // The distribution's own name decides before what it resembles.
      {{"debian", {"arch"}}, DistroFamily::kDebian},
      {{"", {}}, DistroFamily::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release.ID);
    EXPECT_EQ(FamilyOf(c.release), c.family);
  }
}

TEST(OSReleaseTest, ReadsTheLibCopyWhenEtcHasNone) {
  testing::FakeFileSystem files;
  Result<OSRelease> none = ReadOSRelease(files);
  // Must stop here on failure, since error() asserts that there is no value.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "open /etc/os-release: No such file or directory");
  files.Add("/usr/lib/os-release", "ID=fedora\n");
  EXPECT_EQ(ReadOSRelease(files)->ID, "fedora");
  // The lib copy is still present, so this shows that the /etc file wins when both exist.
  files.Add("/etc/os-release", "ID=debian\n");
  EXPECT_EQ(ReadOSRelease(files)->ID, "debian");
}

}  // namespace
}  // namespace fenlo::sys
