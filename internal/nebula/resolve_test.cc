#include "internal/nebula/resolve.h"

#include <gtest/gtest.h>

#include "internal/fleet/fleet.h"
#include "tests/support/fakes.h"

namespace fenlo::nebula {
namespace {

const ResolverUnitParams kParams{"fenlo0", "100.64.0.1", "nebula-fenlo.service", ""};

TEST(ResolverUnitTest, ExactText) {
  const std::string want = std::string(
                               "[Unit]\n"
                               "Description=Fenlo DNS routing for nebula-fenlo.service\n"
                               "After=nebula-fenlo.service systemd-resolved.service\n"
                               "PartOf=nebula-fenlo.service\n"
                               "Requires=nebula-fenlo.service\n"
                               "ConditionPathExists=/usr/bin/resolvectl\n"
                               "ConditionPathExists=/run/systemd/resolve/stub-resolv.conf\n"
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

TEST(ResolverUnitTest, ResolvedActiveAskedOfTheServiceManager) {
  testing::FakeRunner runner;
  EXPECT_TRUE(CheckResolvedActive(sys::Context::Background(), runner));
  EXPECT_EQ(runner.calls, std::vector<std::string>{"systemctl is-active --quiet systemd-resolved.service"});
  // Not installed and installed but stopped look the same: not zero.
  runner.fallback.status = testing::FakeRunner::ExitStatus(4);
  sys::Status st = CheckResolvedActive(sys::Context::Background(), runner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemd-resolved not active");
  EXPECT_TRUE(st.error().Is(ErrResolvedNotActive));
}

TEST(ResolverUnitTest, WriteCreatesDirectoryAndFile) {
  testing::FakeFileSystem fs;
  const std::string dir = "/etc/systemd/system";
  sys::Result<std::string> path = WriteResolverUnit(fs, dir, kParams);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir + "/fenlo-resolved.service");
  EXPECT_EQ(fs.Find(*path)->data, GenerateResolverUnit(kParams));
  EXPECT_EQ(fs.journal, (std::vector<std::string>{"mkdir /etc/systemd/system",
                                                  "replace /etc/systemd/system/fenlo-resolved.service 0644"}));

  ResolverUnitParams bad = kParams;
  bad.ServiceName.clear();
  sys::Result<std::string> failed = WriteResolverUnit(fs, "/other", bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "nebula: resolver unit params incomplete");
  EXPECT_FALSE(fs.Exists("/other"));
}

}  // namespace
}  // namespace fenlo::nebula
