/*
 * Runs Install against an in-memory Debian machine and checks three kinds of trace: the commands
 * in runner.calls, the file changes in files.journal and the entries in the ledger. Each case
 * builds its own FakeSystem, so no state passes from one to the next, and a test bends the machine
 * by changing its files, users or scripted answers before calling Install. The last test calls
 * RenderOssecConf directly and compares the whole document.
 */
#include "internal/wazuh/install.h"

#include "internal/wazuh/detail.h"

#include <gtest/gtest.h>

#include "internal/ledger/detail.h"
#include "internal/ledger/ledger.h"
#include "tests/support/fakes.h"

namespace fenlo::wazuh {
namespace {

// A Debian machine with a "wazuh" account, without the agent's package
// and with a service manager that keeps its units' state.
struct FakeSystem : testing::FakeHost {
  // Exit status 1 from either query means that the package is not installed. Both package managers
  // are scripted so that a test can switch distro by replacing /etc/os-release alone. The hook
  // captures this, so a copy of a FakeSystem would still answer from the original's systemd; tests
  // build each one in place.
  FakeSystem() {
    files.Add("/etc/os-release", "ID=debian\n");
    names.users["wazuh"] = {123, 456};
    runner.On("dpkg-query -W -f=${db:Status-Abbrev} wazuh-agent", "", testing::FakeRunner::ExitStatus(1));
    runner.On("pacman -Q wazuh-agent", "", testing::FakeRunner::ExitStatus(1));
    runner.hook = [this](const sys::Context&, const sys::Command& cmd) { return systemd.Answer(cmd); };
  }
  testing::FakeSystemd systemd;
  const sys::Context ctx = sys::Context::Background();
};

// A later On with this key replaces the constructor's answer, which is how tests present an
// installed or broken package.
constexpr const char* kQuery = "dpkg-query -W -f=${db:Status-Abbrev} wazuh-agent";

// "001 host any 0123abcd\n\n" in Base64.
constexpr const char* kKeyTwoNewlines = "MDAxIGhvc3QgYW55IDAxMjNhYmNkCgo=";
// "001 host any 0123abcd" in Base64.
constexpr const char* kKeyNoNewline = "MDAxIGhvc3QgYW55IDAxMjNhYmNk";

// Install's parameters: one agent with two labels.
InstallParams installParams() {
  // A complete, valid set: tests change one field at a time, so a failure can be traced to that
  // field.
  InstallParams p;
  p.ManagerAddress = "wazuh.example";
  p.AgentName = "laptop-1";
  p.AgentID = "001";
  p.AgentKey = kKeyTwoNewlines;
  p.Labels = {{"role", "laptop"}, {"hostname", "laptop-1"}};
  return p;
}

class WazuhInstallTest : public ::testing::Test {
 protected:
  // Differs from the default directory, so a file written to /var/ossec by mistake shows up.
  const std::string dir_ = "/trial/ossec";
};

// Looks in both places: the files must be under the given directory, and the default one must hold
// no key.
TEST_F(WazuhInstallTest, AGivenDirectoryHoldsTheFiles) {
  FakeSystem fake;
  InstallParams p = installParams();
  p.OssecDir = dir_;
  ASSERT_TRUE(Install(fake.ctx, fake.host, p));
  EXPECT_EQ(fake.files.Find(dir_ + "/etc/client.keys")->data, "001 host any 0123abcd\n");
  EXPECT_NE(fake.files.Find(dir_ + "/etc/ossec.conf")->data.find("<address>wazuh.example</address>"), std::string::npos);
  EXPECT_FALSE(fake.files.Exists("/var/ossec/etc/client.keys"));
}

TEST_F(WazuhInstallTest, RealDirectoryInstallsHandsOverAndStarts) {
  FakeSystem fake;
  ASSERT_TRUE(Install(fake.ctx, fake.host, installParams()));
  // The package query fails, so apt-get follows. The unit's state is asked before enable --now,
  // because afterwards it could no longer be told whether the unit had been enabled or running
  // already.
  EXPECT_EQ(fake.runner.calls,
            (std::vector<std::string>{kQuery, "apt-get install -y wazuh-agent", "systemctl is-enabled --quiet wazuh-agent",
                                      "systemctl is-active --quiet wazuh-agent", "systemctl enable --now wazuh-agent"}));
  // The ledger's own writes are filtered out, which leaves Install's. Order matters here: both
  // files are replaced before either is chowned, and 123:456 is the account set up in FakeSystem.
  EXPECT_EQ(testing::OutsideLedger(fake.files.journal), (std::vector<std::string>{
                                    "mkdir /var/ossec/etc",
                                    "replace /var/ossec/etc/client.keys 0640",
                                    "replace /var/ossec/etc/ossec.conf 0640",
                                    "chown /var/ossec/etc/client.keys 123:456",
                                    "chown /var/ossec/etc/ossec.conf 123:456",
                                }));
  // The registration, the package and the service are the agent's to undo.
  std::vector<std::string> recorded;
  const std::vector<ledger::Entry> entries = *ledger::Ledger(fake.host).Entries();
  for (const ledger::Entry& e : entries) {
    recorded.push_back(std::string(ledger::detail::KindName(e.kind)) + " " + e.Target);
  }
  // One EnableUnit call yields two entries, since enabling and starting are separate changes that
  // are undone separately.
  EXPECT_EQ(recorded, (std::vector<std::string>{"package wazuh-agent", "file /var/ossec/etc/client.keys",
                                                "file /var/ossec/etc/ossec.conf", "unit-enabled wazuh-agent",
                                                "unit-started wazuh-agent"}));

  // An agent the administrator had enabled and running is not the fleet's.
  FakeSystem theirs;
  // Both sets are filled, so is-enabled and is-active succeed and the ledger has no unit change to
  // record.
  theirs.systemd.enabled = theirs.systemd.active = {"wazuh-agent"};
  theirs.runner.On(kQuery, "ii ");
  ASSERT_TRUE(Install(theirs.ctx, theirs.host, installParams()));
  // The two are client.keys and ossec.conf; with the package and the unit already there, neither
  // adds an entry.
  EXPECT_EQ(ledger::Ledger(theirs.host).Entries()->size(), 2U);
}

// The first key decodes to text with two newlines, which are both stripped before one is added;
// the second has none and gains one. Both must end as the same bytes.
TEST_F(WazuhInstallTest, KeyGetsExactlyOneTrailingNewline) {
  for (const char* key : {kKeyTwoNewlines, kKeyNoNewline}) {
    SCOPED_TRACE(key);
    InstallParams p = installParams();
    p.OssecDir = dir_;
    p.AgentKey = key;
    FakeSystem fake;
    ASSERT_TRUE(Install(fake.ctx, fake.host, p));
    EXPECT_EQ(fake.files.Find(dir_ + "/etc/client.keys")->data, "001 host any 0123abcd\n");
  }
}

// keysWritten follows from the order of steps in Install. Missing arguments and undecodable keys
// fail before client.keys is written, while rendering comes after it, so a refused address, name
// or label leaves the key file behind. The "unpadded base64" case is "YWI", which would need a
// closing "=" to be accepted.
TEST_F(WazuhInstallTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(InstallParams&)> change;
    std::string want;
    bool keysWritten;
  } cases[] = {
      {"no id", [](InstallParams& p) { p.AgentID.clear(); }, "wazuh: agent ID is required", false},
      {"no key", [](InstallParams& p) { p.AgentKey.clear(); }, "wazuh: agent key is required", false},
      {"bad base64", [](InstallParams& p) { p.AgentKey = "not*base64"; }, "wazuh: decode agent key: ", false},
      {"unpadded base64", [](InstallParams& p) { p.AgentKey = "YWI"; }, "wazuh: decode agent key: ", false},
      {"no manager",
       [](InstallParams& p) { p.ManagerAddress.clear(); },
       "wazuh: rendering ossec.conf: wazuh: manager address is required", true},
      {"label with ampersand",
       [](InstallParams& p) { p.Labels["role"] = "a&b"; },
       "wazuh: rendering ossec.conf: wazuh: label value for \"role\" contains XML metacharacters", true},
      {"manager injects elements",
       [](InstallParams& p) { p.ManagerAddress = "x</address><extra/><address>y"; },
       "wazuh: rendering ossec.conf: wazuh: manager address contains XML metacharacters", true},
      {"agent name injects elements",
       [](InstallParams& p) { p.AgentName = "a\"b"; },
       "wazuh: rendering ossec.conf: wazuh: agent name contains XML metacharacters", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallParams p = installParams();
    p.OssecDir = dir_;
    // Applied after OssecDir is set and before Install runs, so each case differs from a working
    // call by its one change.
    c.change(p);
    FakeSystem fake;
    sys::Status st = Install(fake.ctx, fake.host, p);
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so want is a prefix. The decode cases
    // rely on this, as they leave out the reason that follows the colon.
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
    EXPECT_EQ(fake.files.Exists(dir_ + "/etc/client.keys"), c.keysWritten);
    // Holds in every case: ossec.conf is written only after rendering has succeeded.
    EXPECT_FALSE(fake.files.Exists(dir_ + "/etc/ossec.conf"));
  }
}

// The commands of the package step: everything before the service manager.
std::vector<std::string> packageCalls(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    // Install turns to systemctl after the package step, so the first such call ends the part of
    // interest.
    if (call.starts_with("systemctl ")) break;
    out.push_back(call);
  }
  return out;
}

// ID_LIKE decides where ID is not a known name: linuxmint counts as Debian through "ubuntu
// debian", and a file with ID_LIKE alone works too. With neither field, the message ends after
// "distro: " because ID is empty.
TEST(WazuhPackageTest, DistributionChoice) {
  struct Case {
    std::string osRelease;
    std::vector<std::string> wantCalls;
    std::string wantError;
  } cases[] = {
      {"NAME=\"Debian\"\nID=\"debian\"\n", {kQuery, "apt-get install -y wazuh-agent"}, ""},
      {"ID=ubuntu\nID_LIKE=debian\n", {kQuery, "apt-get install -y wazuh-agent"}, ""},
      {"ID=arch\n", {"pacman -Q wazuh-agent", "pacman -S --needed --noconfirm wazuh-agent"}, ""},
      {"ID=fedora\n", {}, "wazuh: unsupported distro: fedora"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", {kQuery, "apt-get install -y wazuh-agent"}, ""},
      {"ID=manjaro\nID_LIKE=arch\n", {"pacman -Q wazuh-agent", "pacman -S --needed --noconfirm wazuh-agent"}, ""},
      {"ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", {}, "wazuh: unsupported distro: rocky"},
      {"ID_LIKE=debian\n", {kQuery, "apt-get install -y wazuh-agent"}, ""},
      {"NAME=x\n", {}, "wazuh: unsupported distro: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osRelease);
    FakeSystem fake;
    // Replaces the Debian file from the constructor. Add leaves no journal line, so the journal
    // can still be expected empty below.
    fake.files.Add("/etc/os-release", c.osRelease);
    sys::Status st = Install(fake.ctx, fake.host, installParams());
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(packageCalls(fake.runner.calls), c.wantCalls);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
      // The refusal must come before the first command and the first file change, the ledger's
      // included.
      EXPECT_TRUE(fake.runner.calls.empty());
      EXPECT_TRUE(fake.files.journal.empty());
    }
  }
}

TEST(WazuhPackageTest, AnInterruptDoesNotCutThePackageInstallShortNorBeginsOne) {
  // Interrupted while apt-get runs: it runs to its end on its own context,
  // and the package is recorded as installed.
  FakeSystem during;
  const sys::Context stop = sys::Context::Background().WithCancel();
  // Starts as true so that the test also fails if apt-get never runs and the hook never sets it.
  bool installCut = true;
  // This takes the place of FakeSystem's hook, so it has to pass other commands on to systemd
  // itself.
  during.runner.hook = [&](const sys::Context& ctx, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
    if (cmd.program == "apt-get") {
      stop.Cancel();
      // Read after stop is cancelled: false means that the command was given a context which the
      // cancellation does not reach.
      installCut = ctx.Done();
    }
    return during.systemd.Answer(cmd);
  };
  (void)Install(stop, during.host, installParams());
  EXPECT_FALSE(installCut);
  const std::vector<ledger::Entry> recorded = *ledger::Ledger(during.host).Entries();
  // An assertion and not an expectation, because recorded[0] below needs an entry.
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].kind, ledger::Kind::kPackage);
  EXPECT_EQ(recorded[0].Pending, "");

  // Interrupted before: no install begins, and nothing after it.
  FakeSystem before;
  const sys::Context stopped = sys::Context::Background().WithCancel();
  stopped.Cancel();
  EXPECT_FALSE(Install(stopped, before.host, installParams()));
  // FakeRunner lists a command before it looks at the context, so the package query may appear
  // here although it got no answer; apt-get may not.
  for (const std::string& call : before.runner.calls) EXPECT_FALSE(call.starts_with("apt-get")) << call;
  EXPECT_TRUE(before.files.journal.empty());
}

// Four machines: installed, half-installed, without os-release, and with a failing apt-get. The
// first must go on with no more than the query, and the others must stop with an exact message.
TEST(WazuhPackageTest, InstalledAgentRunsNothingAndErrorsPassThrough) {
  // Installed is what dpkg says, not a file the package ships.
  FakeSystem installed;
  installed.runner.On(kQuery, "ii ");
  EXPECT_TRUE(Install(installed.ctx, installed.host, installParams()));
  EXPECT_EQ(packageCalls(installed.runner.calls), std::vector<std::string>{kQuery});
  FakeSystem halfway;
  // The agent's program is present, yet the install must still be refused, because dpkg's status
  // outranks the file.
  halfway.files.Add("/var/ossec/bin/wazuh-agentd", "", 0755);
  // The status comes with a trailing space, which is gone from the quoted text in the message.
  halfway.runner.On(kQuery, "iF ");
  sys::Status broken = Install(halfway.ctx, halfway.host, installParams());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "wazuh: package wazuh-agent is half-installed (status \"iF\")");

  FakeSystem unreadable;
  ASSERT_TRUE(unreadable.files.Remove("/etc/os-release"));
  sys::Status st = Install(unreadable.ctx, unreadable.host, installParams());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wazuh: reading /etc/os-release: open /etc/os-release: No such file or directory");

  FakeSystem failing;
  failing.runner.On("apt-get install -y wazuh-agent", "", testing::FakeRunner::ExitStatus(100));
  sys::Status failed = Install(failing.ctx, failing.host, installParams());
  ASSERT_FALSE(failed);
  // The package manager's error arrives as it was, without the prefix that the query's errors get.
  EXPECT_EQ(failed.error().text(), "exit status 100");
  EXPECT_FALSE(failing.files.Exists("/var/ossec/etc/client.keys"));
}

// Without the account chownWazuh reports success, so Install goes on and both files keep the owner
// they were created with.
TEST(WazuhChownTest, MissingAccountChangesNoOwner) {
  FakeSystem fake;
  fake.names.users.clear();
  ASSERT_TRUE(Install(fake.ctx, fake.host, installParams()));
  for (const std::string& change : fake.files.journal) EXPECT_FALSE(change.starts_with("chown ")) << change;
  EXPECT_TRUE(fake.files.Exists("/var/ossec/etc/client.keys"));
}

// Compares the full text, so a change in indentation or element order fails too. Port 0 must come
// out as 1514, and role, given first, must follow hostname.
TEST(OssecConfTest, ExactDocumentWithSortedLabels) {
  sys::Result<std::string> conf =
      detail::RenderOssecConf("10.0.0.5", 0, "host-1", {{"role", "laptop"}, {"hostname", "host-1"}});
  ASSERT_TRUE(conf);
  EXPECT_EQ(*conf,
            "<ossec_config>\n"
            "  <client>\n"
            "    <server>\n"
            "      <address>10.0.0.5</address>\n"
            "      <port>1514</port>\n"
            "      <protocol>tcp</protocol>\n"
            "    </server>\n"
            "  </client>\n"
            "  <labels>\n"
            "    <label key=\"hostname\">host-1</label>\n"
            "    <label key=\"role\">laptop</label>\n"
            "  </labels>\n"
            "  <localfile>\n"
            "    <log_format>json</log_format>\n"
            "    <location>/var/log/fenlo/*.jsonl</location>\n"
            "  </localfile>\n"
            "</ossec_config>\n");
  // A port other than 0 is used as given, and an empty label map still leaves an empty labels
  // element.
  sys::Result<std::string> empty = detail::RenderOssecConf("m", 1515, "n", {});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("<port>1515</port>"), std::string::npos);
  EXPECT_NE(empty->find("  <labels>\n  </labels>\n"), std::string::npos);
  // The apostrophe is not among the refused characters.
  EXPECT_TRUE(detail::RenderOssecConf("m", 0, "n", {{"owner", "O'Brien"}}));
}

}  // namespace
}  // namespace fenlo::wazuh
