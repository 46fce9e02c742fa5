#include "internal/wazuh/install.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::wazuh {
namespace {

// A Debian machine with a "wazuh" account.
struct FakeSystem : testing::FakeHost {
  FakeSystem() {
    files.Add("/etc/os-release", "ID=debian\n");
    names.users["wazuh"] = {123, 456};
  }
  const sys::Context ctx = sys::Context::Background();
};

// "001 host any 0123abcd\n\n" in Base64.
constexpr const char* kKeyTwoNewlines = "MDAxIGhvc3QgYW55IDAxMjNhYmNkCgo=";
// "001 host any 0123abcd" in Base64.
constexpr const char* kKeyNoNewline = "MDAxIGhvc3QgYW55IDAxMjNhYmNk";

class WazuhInstallTest : public ::testing::Test {
 protected:
  InstallParams params() {
    InstallParams p;
    p.ManagerAddress = "wazuh.example";
    p.AgentName = "laptop-1";
    p.AgentID = "001";
    p.AgentKey = kKeyTwoNewlines;
    p.Labels = {{"role", "laptop"}, {"hostname", "laptop-1"}};
    return p;
  }
  const std::string dir_ = "/trial/ossec";
};

TEST_F(WazuhInstallTest, TestDirectoryForcesBothSkips) {
  FakeSystem fake;
  fake.env.Set("FENLO_TEST_OSSEC_DIR", dir_);
  ASSERT_TRUE(Install(fake.ctx, fake.host, params()));
  EXPECT_TRUE(fake.runner.calls.empty()) << fake.runner.calls.front();

  EXPECT_EQ(fake.files.Find(dir_ + "/etc/client.keys")->data, "001 host any 0123abcd\n");
  EXPECT_NE(fake.files.Find(dir_ + "/etc/ossec.conf")->data.find("<address>wazuh.example</address>"), std::string::npos);
  EXPECT_EQ(fake.files.journal, (std::vector<std::string>{"mkdir /trial/ossec/etc",
                                                          "replace /trial/ossec/etc/client.keys 0640",
                                                          "replace /trial/ossec/etc/ossec.conf 0640"}));
}

TEST_F(WazuhInstallTest, RealDirectoryInstallsHandsOverAndStarts) {
  FakeSystem fake;
  ASSERT_TRUE(Install(fake.ctx, fake.host, params()));
  EXPECT_EQ(fake.runner.calls,
            (std::vector<std::string>{"apt-get install -y wazuh-agent", "systemctl enable --now wazuh-agent"}));
  EXPECT_EQ(fake.files.journal, (std::vector<std::string>{
                                    "mkdir /var/ossec/etc",
                                    "replace /var/ossec/etc/client.keys 0640",
                                    "replace /var/ossec/etc/ossec.conf 0640",
                                    "chown /var/ossec/etc/client.keys 123:456",
                                    "chown /var/ossec/etc/ossec.conf 123:456",
                                }));
}

TEST_F(WazuhInstallTest, KeyGetsExactlyOneTrailingNewline) {
  for (const char* key : {kKeyTwoNewlines, kKeyNoNewline}) {
    SCOPED_TRACE(key);
    InstallParams p = params();
    p.OssecDir = dir_;
    p.AgentKey = key;
    FakeSystem fake;
    ASSERT_TRUE(Install(fake.ctx, fake.host, p));
    EXPECT_EQ(fake.files.Find(dir_ + "/etc/client.keys")->data, "001 host any 0123abcd\n");
  }
}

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
    InstallParams p = params();
    p.OssecDir = dir_;
    c.change(p);
    FakeSystem fake;
    sys::Status st = Install(fake.ctx, fake.host, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
    EXPECT_EQ(fake.files.Exists(dir_ + "/etc/client.keys"), c.keysWritten);
    EXPECT_FALSE(fake.files.Exists(dir_ + "/etc/ossec.conf"));
  }
}

TEST(WazuhPackageTest, DistributionChoice) {
  struct Case {
    std::string osRelease;
    std::string wantCall;  // empty: none
    std::string wantError;
  } cases[] = {
      {"NAME=\"Debian\"\nID=\"debian\"\n", "apt-get install -y wazuh-agent", ""},
      {"ID=ubuntu\nID_LIKE=debian\n", "apt-get install -y wazuh-agent", ""},
      {"ID=arch\n", "pacman -Sy --noconfirm wazuh-agent", ""},
      {"ID=fedora\n", "", "wazuh: unsupported distro: fedora"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "apt-get install -y wazuh-agent", ""},
      {"ID=manjaro\nID_LIKE=arch\n", "pacman -Sy --noconfirm wazuh-agent", ""},
      {"ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", "", "wazuh: unsupported distro: rocky"},
      {"ID_LIKE=debian\n", "apt-get install -y wazuh-agent", ""},
      {"NAME=x\n", "", "wazuh: unsupported distro: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osRelease);
    FakeSystem fake;
    fake.files.Add("/etc/os-release", c.osRelease);
    sys::Status st = installPackage(fake.ctx, fake.host);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(fake.runner.calls, std::vector<std::string>{c.wantCall});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
      EXPECT_TRUE(fake.runner.calls.empty());
    }
  }
}

TEST(WazuhPackageTest, AnInterruptDoesNotCutThePackageInstallShort) {
  FakeSystem fake;
  const sys::Context interrupted = sys::Context::Background().WithCancel();
  interrupted.Cancel();
  EXPECT_TRUE(installPackage(interrupted, fake.host));
  EXPECT_EQ(fake.runner.calls, std::vector<std::string>{"apt-get install -y wazuh-agent"});
}

TEST(WazuhPackageTest, InstalledAgentRunsNothingAndErrorsPassThrough) {
  FakeSystem installed;
  installed.files.Add("/var/ossec/bin/wazuh-agentd", "", 0755);
  installed.files.Add("/etc/os-release", "ID=fedora\n");
  EXPECT_TRUE(installPackage(installed.ctx, installed.host));
  EXPECT_TRUE(installed.runner.calls.empty());

  FakeSystem unreadable;
  ASSERT_TRUE(unreadable.files.Remove("/etc/os-release"));
  sys::Status st = installPackage(unreadable.ctx, unreadable.host);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wazuh: reading /etc/os-release: open /etc/os-release: No such file or directory");

  FakeSystem failing;
  failing.runner.fallback.status = testing::FakeRunner::ExitStatus(100);
  sys::Status failed = installPackage(failing.ctx, failing.host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 100");
}

TEST(WazuhChownTest, MissingAccountChangesNothing) {
  FakeSystem fake;
  fake.names.users.clear();
  fake.files.Add("/x/client.keys", "k", 0640);
  EXPECT_TRUE(chownWazuh(fake.host, "/x/client.keys"));
  EXPECT_TRUE(fake.files.journal.empty());
  FakeSystem present;
  present.files.Add("/x/client.keys", "k", 0640);
  EXPECT_TRUE(chownWazuh(present.host, "/x/client.keys"));
  EXPECT_EQ(present.files.journal, std::vector<std::string>{"chown /x/client.keys 123:456"});
}

TEST(OssecConfTest, ExactDocumentWithSortedLabels) {
  sys::Result<std::string> conf =
      RenderOssecConf("10.0.0.5", 0, "host-1", {{"role", "laptop"}, {"hostname", "host-1"}});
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
  sys::Result<std::string> empty = RenderOssecConf("m", 1515, "n", {});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("<port>1515</port>"), std::string::npos);
  EXPECT_NE(empty->find("  <labels>\n  </labels>\n"), std::string::npos);
  EXPECT_TRUE(RenderOssecConf("m", 0, "n", {{"owner", "O'Brien"}}));
}

}  // namespace
}  // namespace fenlo::wazuh
