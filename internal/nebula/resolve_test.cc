/*
 * Checks the text of the resolver unit byte for byte and the order of the steps that put it in
 * place. The rendering tests call GenerateResolverUnit alone; the others run EnsureResolverUnit on
 * a FakeHost, whose runner logs command lines and whose file system keeps a journal of changes.
 * Several tests compare the whole list of commands, so an added, dropped or reordered systemctl
 * call fails them even when the end state is the same.
 */
#include "internal/nebula/resolve.h"

#include "internal/ledger/ledger.h"

#include <gtest/gtest.h>

#include "internal/fleet/fleet.h"
#include "tests/support/fakes.h"

namespace fenlo::nebula {
namespace {

// Filled by position: Iface, CoreDNSIP, ServiceName, Domain. All four are strings, so reordering
// the fields of ResolverUnitParams would still compile and put values in the wrong place.
const ResolverUnitParams kParams{"fenlo0", "100.64.0.1", "nebula-fenlo.service", ""};

// The paths are spelled out here instead of shared with resolve.cc, so a changed constant or a
// moved line there shows up as a difference. Only the domain comes from fleet::MeshDomain; the "~"
// before it tells systemd-resolved to use the domain for routing queries and not as a search
// suffix.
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
  // EnsureResolverUnit compares the file on disk with a fresh rendering. If two renderings of the
  // same params could differ, every run would rewrite the file and reload systemd.
  EXPECT_EQ(GenerateResolverUnit(kParams), GenerateResolverUnit(kParams));
}

TEST(ResolverUnitTest, DomainWithoutTildeIsKept) {
  ResolverUnitParams p = kParams;
  p.Domain = "corp.example";
  // The search text runs from the interface name to the line feed, so it fails both when a "~" is
  // put before the domain and when something is added after it.
  EXPECT_NE(GenerateResolverUnit(p).find("ExecStart=/usr/bin/resolvectl domain fenlo0 corp.example\n"),
            std::string::npos);
}

// Empty text is how GenerateResolverUnit refuses, and EnsureResolverUnit turns it into an error
// before it runs a command. Iface is checked by character because it lands inside a single-quoted
// sh -c command, where a quote would end the string and a semicolon would start another command.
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
  // Names that must pass, together using each kind of allowed character except capitals. The last
  // has 15 letters, the longest accepted; the refused "abcdefghijklmnop" above has 16.
  for (const char* ok : {"fenlo0", "nebula_1", "tun-a.b", "abcdefghijklmno"}) {
    ResolverUnitParams p = kParams;
    p.Iface = ok;
    EXPECT_NE(GenerateResolverUnit(p).find(std::string("resolvectl dns ") + ok + " "), std::string::npos) << ok;
  }
}

TEST(ResolverUnitTest, ResolvedActiveAskedOfTheServiceManagerFirst) {
  const std::string dir = "/etc/systemd/system";
  // Not installed and installed but stopped look the same: not zero.
  testing::FakeHost missing;
  // No answer is set for a particular command, so the is-active question gets this status.
  missing.runner.fallback.status = testing::FakeRunner::ExitStatus(4);
  sys::Result<bool> st = EnsureResolverUnit(sys::Context::Background(), missing.host, dir, kParams, sys::Now::kYes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemd-resolved not active");
  EXPECT_TRUE(st.error().Is(ErrResolvedNotActive));
  // One command and no more: the failed check returns before the ledger, the unit file or
  // daemon-reload is reached.
  EXPECT_EQ(missing.runner.calls, std::vector<std::string>{"systemctl is-active --quiet systemd-resolved.service"});
  // A stop during the question is the stop, not an answer: the daemon must
  // not log the resolver as missing because it was asked to end.
  testing::FakeHost stopping;
  stopping.runner.fallback.status = testing::FakeRunner::ExitStatus(4);
  const sys::Context stopped = sys::Context::Background().WithCancel();
  // Cancels the context while the question is being asked and gives no answer of its own, so the
  // nonzero status set above still comes back. Judged by that status alone, the result would be
  // ErrResolvedNotActive.
  stopping.runner.hook = [&stopped](const sys::Context&,
                                    const sys::Command&) -> std::optional<testing::FakeRunner::Answer> {
    stopped.Cancel();
    return std::nullopt;
  };
  st = EnsureResolverUnit(stopped, stopping.host, dir, kParams, sys::Now::kYes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sys::ErrCanceled)) << st.error().text();
  EXPECT_FALSE(st.error().Is(ErrResolvedNotActive)) << st.error().text();
  EXPECT_EQ(stopping.files.journal, std::vector<std::string>{});
}

TEST(ResolverUnitTest, EnsureWritesKeepsResolvConfEnablesAndRecordsOnlyWhatChanged) {
  testing::FakeHost fake;
  const std::string dir = "/etc/systemd/system";
  const std::string path = dir + "/fenlo-resolved.service";
  const sys::Context ctx = sys::Context::Background();
  // A plain file, not yet a link: the unit's second ExecStartPre would replace it, so its content
  // has to be kept before the unit is started.
  fake.files.Add("/etc/resolv.conf", "nameserver 192.0.2.53\n", 0644);
  // With these two nonzero answers the unit counts as neither enabled nor running, which makes
  // EnableUnit act. The question about systemd-resolved.service has no answer set and falls back
  // to success.
  fake.runner.On("systemctl is-enabled --quiet fenlo-resolved.service", "", testing::FakeRunner::ExitStatus(1));
  fake.runner.On("systemctl is-active --quiet fenlo-resolved.service", "", testing::FakeRunner::ExitStatus(3));

  sys::Result<bool> first = EnsureResolverUnit(ctx, fake.host, dir, kParams, sys::Now::kYes);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(fake.files.Find(path)->data, GenerateResolverUnit(kParams));
  // No "systemctl disable" in the list: that step runs only when an earlier unit file was read,
  // and here there was none. daemon-reload has to come before enable, or systemd would not yet
  // know the new file.
  EXPECT_EQ(fake.runner.calls, (std::vector<std::string>{
                                   "systemctl is-active --quiet systemd-resolved.service",
                                   "systemctl daemon-reload",
                                   "systemctl is-enabled --quiet fenlo-resolved.service",
                                   "systemctl is-active --quiet fenlo-resolved.service",
                                   "systemctl enable --now fenlo-resolved.service",
                               }));
  // The unit, the resolv.conf it will turn into a link (kept as it was), and
  // its enablement and start, in the order they were made.
  const std::vector<ledger::Entry> recorded = *ledger::Ledger(fake.host).Entries();
  // Three ledger calls make four entries: WriteFile and KeepBeforeLink add one each, EnableUnit
  // adds one for enabling and one for starting.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].Target, path);
  EXPECT_EQ(recorded[1].kind, ledger::Kind::kLink);
  EXPECT_EQ(recorded[1].Written, "/run/systemd/resolve/stub-resolv.conf");
  // The kept copy holds the old content, so the nameserver line survives the file's turning into a
  // link.
  EXPECT_EQ(fake.files.Find(recorded[1].KeptCopy)->data, "nameserver 192.0.2.53\n");
  EXPECT_EQ(recorded[2].kind, ledger::Kind::kUnitEnabled);
  EXPECT_EQ(recorded[3].kind, ledger::Kind::kUnitStarted);

  // Current, but disabled by someone since: enabled again, nothing rewritten.
  fake.runner.calls.clear();
  // The runner still answers "not enabled" and "not running", while the file now equals the
  // rendering. The result is therefore false, yet enable --now runs again.
  sys::Result<bool> again = EnsureResolverUnit(ctx, fake.host, dir, kParams, sys::Now::kYes);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(fake.runner.calls.back(), "systemctl enable --now fenlo-resolved.service");
  // Still four: enabling the unit a second time adds no second entry for it.
  EXPECT_EQ(ledger::Ledger(fake.host).Entries()->size(), 4u);

  // Current, enabled and running: nothing to do.
  fake.runner.answers.clear();
  // Without the set answers, is-enabled and is-active fall back to success, so what remains is the
  // three questions and no command that changes anything.
  fake.runner.calls.clear();
  ASSERT_TRUE(EnsureResolverUnit(ctx, fake.host, dir, kParams, sys::Now::kYes));
  EXPECT_EQ(fake.runner.calls, (std::vector<std::string>{
                                   "systemctl is-active --quiet systemd-resolved.service",
                                   "systemctl is-enabled --quiet fenlo-resolved.service",
                                   "systemctl is-active --quiet fenlo-resolved.service",
                               }));
}

TEST(ResolverUnitTest, EnsureTouchesNothingWithoutResolvedOrWithIncompleteParams) {
  testing::FakeHost fake;
  fake.runner.On("systemctl is-active --quiet systemd-resolved.service", "", testing::FakeRunner::ExitStatus(3));
  sys::Result<bool> inactive = EnsureResolverUnit(sys::Context::Background(), fake.host, "/etc/systemd/system",
                                                   kParams, sys::Now::kYes);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().Is(ErrResolvedNotActive));
  // The params are checked before systemd-resolved is asked about, so this call fails with the
  // message about the params although the runner would still report the resolver as stopped.
  ResolverUnitParams bad = kParams;
  bad.ServiceName.clear();
  sys::Result<bool> incomplete =
      EnsureResolverUnit(sys::Context::Background(), fake.host, "/other", bad, sys::Now::kYes);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "nebula: resolver unit params incomplete");
  // Both calls share one fake, so this single check covers them both, the directory "/other"
  // included.
  EXPECT_EQ(fake.files.journal, std::vector<std::string>{});
}

}  // namespace
}  // namespace fenlo::nebula
