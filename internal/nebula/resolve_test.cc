#include "internal/nebula/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/fleet/fleet.h"
#include "internal/sys/files.h"

namespace fenlo::nebula {
namespace {

const ResolverUnitParams kParams{"fenlo0", "100.64.0.1", "nebula-fenlo.service", ""};

TEST(ResolverUnitTest, ExactText) {
  const std::string want = std::string(
                               "[Unit]\n"
                               "Description=Fenlo DNS routing for nebula-fenlo.service\n"
                               "After=nebula-fenlo.service\n"
                               "PartOf=nebula-fenlo.service\n"
                               "Requires=nebula-fenlo.service\n"
                               "\n"
                               "[Service]\n"
                               "Type=oneshot\n"
                               "ExecStartPre=/bin/sh -c 'for i in 1 2 3 4 5; do ip link show fenlo0 >/dev/null 2>&1 "
                               "&& exit 0; sleep 1; done; exit 1'\n"
                               "ExecStartPre=/bin/sh -c 'readlink /etc/resolv.conf | grep -q stub-resolv.conf || ln -sf "
                               "/run/systemd/resolve/stub-resolv.conf /etc/resolv.conf'\n"
                               "ExecStart=/usr/bin/resolvectl dns fenlo0 100.64.0.1\n"
                               "ExecStart=/usr/bin/resolvectl domain fenlo0 ~") +
                           fleet::MeshDomain +
                           "\n"
                           "RemainAfterExit=yes\n"
                           "\n"
                           "[Install]\n"
                           "WantedBy=nebula-fenlo.service\n";
  EXPECT_EQ(GenerateResolverUnit(kParams), want);
  EXPECT_EQ(GenerateResolverUnit(kParams), GenerateResolverUnit(kParams));
}

TEST(ResolverUnitTest, DomainWithoutTildeIsKept) {
  ResolverUnitParams p = kParams;
  p.Domain = "corp.example";
  EXPECT_NE(GenerateResolverUnit(p).find("ExecStart=/usr/bin/resolvectl domain fenlo0 corp.example\n"),
            std::string::npos);
}

TEST(ResolverUnitTest, IncompleteOrUnsafeParamsGiveNoText) {
  struct Case {
    std::string name;
    ResolverUnitParams p;
  } cases[] = {
      {"no iface", {"", "100.64.0.1", "nebula.service", ""}},
      {"no dns ip", {"fenlo0", "", "nebula.service", ""}},
      {"no service", {"fenlo0", "100.64.0.1", "", ""}},
      {"shell in iface", {"x; rm -rf /", "100.64.0.1", "nebula.service", ""}},
      {"quote in iface", {"x'y", "100.64.0.1", "nebula.service", ""}},
      {"iface too long", {"abcdefghijklmnop", "100.64.0.1", "nebula.service", ""}},
      {"iface with slash", {"a/b", "100.64.0.1", "nebula.service", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GenerateResolverUnit(c.p), "");
  }
  for (const char* ok : {"fenlo0", "nebula_1", "tun-a.b", "abcdefghijklmno"}) {
    EXPECT_TRUE(validInterfaceName(ok)) << ok;
  }
}

TEST(ResolverUnitTest, WriteCreatesDirectoryAndFile) {
  char tmpl[] = "/tmp/fenlo-resolve-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const mode_t oldMask = ::umask(022);
  const std::string dir = root + "/etc/systemd/system";
  sys::Result<std::string> path = WriteResolverUnit(dir, kParams);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir + "/fenlo-resolved.service");
  EXPECT_EQ(*sys::ReadFile(*path), GenerateResolverUnit(kParams));
  EXPECT_EQ(sys::Stat(*path)->st_mode & 07777, 0644u);
  EXPECT_EQ(sys::Stat(dir)->st_mode & 07777, 0755u);

  ResolverUnitParams bad = kParams;
  bad.ServiceName.clear();
  const std::string otherDir = root + "/other";
  sys::Result<std::string> failed = WriteResolverUnit(otherDir, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "nebula: resolver unit params incomplete");
  EXPECT_FALSE(sys::FileExists(otherDir));
  ::umask(oldMask);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace fenlo::nebula
