#include "internal/wazuh/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sys/files.h"
#include "tests/support/tempdir.h"

namespace fenlo::wazuh {
namespace {

// Records every effect; each answer can be set per test.
struct FakeSystem {
  std::vector<std::string> calls;
  sys::Result<std::string> osRelease = std::string("ID=debian\n");
  bool agentInstalled = false;
  bool userExists = true;
  sys::Status runResult;

  System system() {
    System s;
    s.lookupWazuhUser = [this](const std::string& name) -> sys::Result<userInfo> {
      calls.push_back("lookup " + name);
      if (!userExists) return sys::Error("user: unknown user wazuh");
      return userInfo{"123", "456"};
    };
    s.chownFile = [this](const std::string& path, uid_t uid, gid_t gid) {
      calls.push_back("chown " + std::filesystem::path(path).filename().string() + " " + std::to_string(uid) + ":" +
                      std::to_string(gid));
      return sys::Ok();
    };
    s.readOSRelease = [this](const std::string&) { return osRelease; };
    s.commandRunner = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back("run " + line);
      return runResult;
    };
    s.fileExists = [this](const std::string& path) { return agentInstalled && path == "/var/ossec/bin/wazuh-agentd"; };
    return s;
  }
};

// "001 host any 0123abcd\n\n" in Base64.
constexpr const char* kKeyTwoNewlines = "MDAxIGhvc3QgYW55IDAxMjNhYmNkCgo=";
// "001 host any 0123abcd" in Base64.
constexpr const char* kKeyNoNewline = "MDAxIGhvc3QgYW55IDAxMjNhYmNk";

class WazuhInstallTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    unsetenv("FENLO_TEST_OSSEC_DIR");
  }
  void TearDown() override {
    unsetenv("FENLO_TEST_OSSEC_DIR");
    TempDirTest::TearDown();
  }
  InstallParams params() {
    InstallParams p;
    p.ManagerAddress = "wazuh.example";
    p.AgentName = "laptop-1";
    p.AgentID = "001";
    p.AgentKey = kKeyTwoNewlines;
    p.Labels = {{"role", "laptop"}, {"hostname", "laptop-1"}};
    return p;
  }
};

TEST_F(WazuhInstallTest, TestDirectoryForcesBothSkips) {
  setenv("FENLO_TEST_OSSEC_DIR", dir_.c_str(), 1);
  FakeSystem fake;
  ASSERT_TRUE(Install(params(), fake.system()));
  EXPECT_TRUE(fake.calls.empty()) << fake.calls.front();
  EXPECT_EQ(*sys::ReadFile(dir_ + "/etc/client.keys"), "001 host any 0123abcd\n");
  EXPECT_NE(sys::ReadFile(dir_ + "/etc/ossec.conf")->find("<address>wazuh.example</address>"), std::string::npos);
  EXPECT_EQ(sys::Stat(dir_ + "/etc/client.keys")->st_mode & 0777 & ~0640u, 0u);
}

TEST_F(WazuhInstallTest, KeyGetsExactlyOneTrailingNewline) {
  for (const char* key : {kKeyTwoNewlines, kKeyNoNewline}) {
    SCOPED_TRACE(key);
    InstallParams p = params();
    p.OssecDir = dir_;
    p.AgentKey = key;
    FakeSystem fake;
    ASSERT_TRUE(Install(p, fake.system()));
    EXPECT_EQ(*sys::ReadFile(dir_ + "/etc/client.keys"), "001 host any 0123abcd\n");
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
    std::filesystem::remove_all(dir_ + "/etc");
    InstallParams p = params();
    p.OssecDir = dir_;
    c.change(p);
    FakeSystem fake;
    sys::Status st = Install(p, fake.system());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
    EXPECT_EQ(sys::FileExists(dir_ + "/etc/client.keys"), c.keysWritten);
    EXPECT_FALSE(sys::FileExists(dir_ + "/etc/ossec.conf"));
  }
}

TEST(WazuhPackageTest, DistributionChoice) {
  struct Case {
    std::string osRelease;
    std::string wantCall;  // empty: none
    std::string wantError;
  } cases[] = {
      {"NAME=\"Debian\"\nID=\"debian\"\n", "run apt-get install -y wazuh-agent", ""},
      {"ID=ubuntu\nID_LIKE=debian\n", "run apt-get install -y wazuh-agent", ""},
      {"ID=arch\n", "run pacman -Sy --noconfirm wazuh-agent", ""},
      {"ID=fedora\n", "", "wazuh: unsupported distro: fedora"},
      {"ID_LIKE=debian\n", "", "wazuh: unsupported distro: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osRelease);
    FakeSystem fake;
    fake.osRelease = c.osRelease;
    sys::Status st = installPackage(fake.system());
    if (c.wantError.empty()) {
      EXPECT_TRUE(st);
      ASSERT_EQ(fake.calls.size(), 1u);
      EXPECT_EQ(fake.calls[0], c.wantCall);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
      EXPECT_TRUE(fake.calls.empty());
    }
  }
}

TEST(WazuhPackageTest, InstalledAgentRunsNothingAndErrorsPassThrough) {
  FakeSystem installed;
  installed.agentInstalled = true;
  installed.osRelease = std::string("ID=fedora\n");
  EXPECT_TRUE(installPackage(installed.system()));
  EXPECT_TRUE(installed.calls.empty());

  FakeSystem unreadable;
  unreadable.osRelease = sys::Error("open /etc/os-release: No such file or directory", sys::ErrNotExist);
  sys::Status st = installPackage(unreadable.system());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wazuh: reading /etc/os-release: open /etc/os-release: No such file or directory");

  FakeSystem failing;
  failing.runResult = sys::Error("exit status 100", sys::ErrExitStatus);
  sys::Status failed = installPackage(failing.system());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 100");
}

TEST(WazuhChownTest, MissingAccountChangesNothing) {
  FakeSystem fake;
  fake.userExists = false;
  EXPECT_TRUE(chownWazuh(fake.system(), "/x/client.keys"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"lookup wazuh"});
  FakeSystem present;
  EXPECT_TRUE(chownWazuh(present.system(), "/x/client.keys"));
  EXPECT_EQ(present.calls.back(), "chown client.keys 123:456");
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
