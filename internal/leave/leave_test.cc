#include "internal/leave/leave.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fakes.h"

namespace fenlo::leave {
namespace {

constexpr const char* kConfig =
    "provision_url: https://provision.fenlo.dev\nrole: laptop\nstate_dir: /var/lib/fenlo\ntls_dir: /etc/fenlo/tls\n"
    "nebula_dir: /etc/nebula\nnebula_iface: fenlo0\n";
constexpr const char* kAnchors = "/usr/local/share/ca-certificates";
constexpr const char* kAgentActive = "systemctl is-active --quiet fenlo-agentd.service";

// Everything enrolment and a daemon cycle leave on a Debian machine, in the
// order a leave removes it.
const std::vector<std::string> kFleetFiles = {
    "/usr/local/share/ca-certificates/fenlo-root-ca.crt",
    "/usr/local/share/ca-certificates/fenlo-web-root-ca.crt",
    "/etc/systemd/system/fenlo-resolved.service",
    "/etc/systemd/system/fenlo-alloy.service",
    "/etc/alloy/config.alloy",
    "/etc/apt/sources.list.d/fenloarch.list",
    "/etc/apt/keyrings/fenloarch.asc",
    "/etc/nebula/ca.crt",
    "/etc/nebula/host.crt",
    "/etc/nebula/host.key",
    "/etc/nebula/config.yml",
    "/etc/fenlo/tls/host.key",
    "/etc/fenlo/tls/host.crt",
    "/etc/fenlo/tls/client.key",
    "/etc/fenlo/tls/client.crt",
    "/var/lib/fenlo/identity.json",
    "/var/lib/fenlo/last-cycle.json",
    "/var/lib/fenlo/fenlo-root-ca.pem",
    "/var/lib/fenlo/fenlo-web-root-ca.pem",
    "/etc/fenlo/fenlo.yaml",
};

// What is not the fleet's to take: the Wazuh agent, the collector's vendor
// source, other Nebula and trust files.
const std::vector<std::string> kOthers = {
    "/var/ossec/etc/client.keys", "/etc/apt/sources.list.d/grafana.list", "/etc/apt/keyrings/grafana.asc",
    "/etc/nebula/extra.yml", "/usr/local/share/ca-certificates/corp.crt",
};

class LeaveTest : public ::testing::Test {
 protected:
  LeaveTest() {
    for (const std::string& path : kFleetFiles) fake.files.Add(path, "x");
    fake.files.Add("/etc/fenlo/fenlo.yaml", kConfig);
    for (const std::string& path : kOthers) fake.files.Add(path, "keep");
    fake.runner.installed = {"update-ca-certificates"};
    // Commands go into the file journal, so one list shows the whole order.
    fake.runner.hook = [this](const sys::Context&, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
      fake.files.journal.push_back("run " + sys::CommandLine(cmd));
      return std::nullopt;
    };
  }

  Report leave() {
    sys::Result<Target> target = TargetFor(fake.host, "/etc/fenlo/fenlo.yaml");
    EXPECT_TRUE(target) << target.error().text();
    return Leave(sys::Context::Background(), fake.host, *target);
  }

  std::vector<std::string> takeJournal() {
    std::vector<std::string> out;
    out.swap(fake.files.journal);
    return out;
  }

  static const Step* find(const Report& r, const std::string& name) {
    for (const Step& s : r.Steps) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }

  testing::FakeHost fake;
};

TEST_F(LeaveTest, RemovesWhatTheFleetInstalledInOrderThenNothingTheSecondTime) {
  const Report first = leave();
  EXPECT_FALSE(first.Failed());
  EXPECT_TRUE(first.Changed());
  const std::vector<std::string> want = {
      "run " + std::string(kAgentActive),
      "run systemctl stop fenlo-agentd.service",
      // The refresh is owed from before the first anchor goes until it ran.
      "replace /var/lib/fenlo/trust-refresh.owed 0644",
      "remove /usr/local/share/ca-certificates/fenlo-root-ca.crt",
      "replace /var/lib/fenlo/trust-refresh.owed 0644",
      "remove /usr/local/share/ca-certificates/fenlo-web-root-ca.crt",
      "run update-ca-certificates",
      "remove /var/lib/fenlo/trust-refresh.owed",
      "run systemctl disable --now fenlo-resolved.service",
      "remove /etc/systemd/system/fenlo-resolved.service",
      "run systemctl daemon-reload",
      "run systemctl disable --now fenlo-alloy",
      "remove /etc/systemd/system/fenlo-alloy.service",
      "run systemctl daemon-reload",
      "remove /etc/alloy/config.alloy",
      "remove /etc/apt/sources.list.d/fenloarch.list",
      "remove /etc/apt/keyrings/fenloarch.asc",
      "remove /etc/nebula/ca.crt",
      "remove /etc/nebula/host.crt",
      "remove /etc/nebula/host.key",
      "remove /etc/nebula/config.yml",
      "remove /etc/fenlo/tls/host.key",
      "remove /etc/fenlo/tls/host.crt",
      "remove /etc/fenlo/tls/client.key",
      "remove /etc/fenlo/tls/client.crt",
      "remove /var/lib/fenlo/identity.json",
      "remove /var/lib/fenlo/last-cycle.json",
      "remove /var/lib/fenlo/fenlo-root-ca.pem",
      "remove /var/lib/fenlo/fenlo-web-root-ca.pem",
      "remove /etc/fenlo/fenlo.yaml",
  };
  EXPECT_EQ(takeJournal(), want);
  for (const std::string& path : kOthers) EXPECT_TRUE(fake.files.Exists(path)) << path;

  // The daemon is stopped now; everything else is gone.
  fake.runner.On(kAgentActive, "", testing::FakeRunner::ExitStatus(3));
  const Report second = leave();
  EXPECT_FALSE(second.Failed());
  EXPECT_FALSE(second.Changed());
  for (const Step& s : second.Steps) EXPECT_EQ(s.Result, Outcome::kNothing) << s.Name << ": " << s.Detail;
  EXPECT_EQ(takeJournal(), std::vector<std::string>{"run " + std::string(kAgentActive)});
}

TEST_F(LeaveTest, AFailedStepKeepsWhatASecondRunNeeds) {
  const struct Case {
    std::string name;
    std::function<void(testing::FakeHost&)> breakIt;
    std::string failedStep;
    std::string detail;
    std::vector<std::string> kept;  // besides the configuration and CA copies
  } cases[] = {
      {"collector disable fails",
       [](testing::FakeHost& f) { f.runner.On("systemctl disable --now fenlo-alloy", "", testing::FakeRunner::ExitStatus(1)); },
       "Collector", "disable fenlo-alloy: exit status 1",
       {"/etc/systemd/system/fenlo-alloy.service", "/etc/alloy/config.alloy"}},
      {"resolver disable fails",
       [](testing::FakeHost& f) {
         f.runner.On("systemctl disable --now fenlo-resolved.service", "", testing::FakeRunner::ExitStatus(1));
       },
       "Resolver unit", "disable fenlo-resolved.service: exit status 1", {"/etc/systemd/system/fenlo-resolved.service"}},
      {"trust store refresh fails",
       [](testing::FakeHost& f) { f.runner.On("update-ca-certificates", "", testing::FakeRunner::ExitStatus(1)); },
       "Trust anchors",
       "removed fenlo-root-ca.crt, fenlo-web-root-ca.crt; then trust store refresh failed: exit status 1", {}},
      {"a key cannot be removed",
       [](testing::FakeHost& f) {
         f.files.Fail("remove", "/etc/fenlo/tls/client.key", sys::Error("remove /etc/fenlo/tls/client.key: busy"));
       },
       "TLS pairs", "removed host.key, host.crt; then remove /etc/fenlo/tls/client.key: busy",
       {"/etc/fenlo/tls/client.key", "/etc/fenlo/tls/client.crt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost f;
    for (const std::string& path : kFleetFiles) f.files.Add(path, "x");
    f.files.Add("/etc/fenlo/fenlo.yaml", kConfig);
    f.runner.installed = {"update-ca-certificates"};
    c.breakIt(f);
    const Target target = *TargetFor(f.host, "/etc/fenlo/fenlo.yaml");
    const Report r = Leave(sys::Context::Background(), f.host, target);
    ASSERT_TRUE(r.Failed());
    const Step* step = find(r, c.failedStep);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Result, Outcome::kFailed);
    EXPECT_EQ(step->Detail, c.detail);
    EXPECT_EQ(find(r, "Configuration")->Result, Outcome::kFailed);
    std::vector<std::string> kept = c.kept;
    kept.insert(kept.end(), {"/etc/fenlo/fenlo.yaml", "/var/lib/fenlo/fenlo-root-ca.pem"});
    for (const std::string& path : kept) EXPECT_TRUE(f.files.Exists(path)) << path;
    EXPECT_FALSE(f.files.Exists("/etc/apt/keyrings/fenloarch.asc")) << "the other steps still ran";
  }
}

TEST_F(LeaveTest, ARefreshThatFailedIsOwedToTheNextRun) {
  fake.runner.On("update-ca-certificates", "", testing::FakeRunner::ExitStatus(1));
  ASSERT_TRUE(leave().Failed());
  EXPECT_FALSE(fake.files.Exists("/usr/local/share/ca-certificates/fenlo-root-ca.crt"));

  fake.runner.answers.erase("update-ca-certificates");
  takeJournal();
  const Report again = leave();
  EXPECT_FALSE(again.Failed());
  EXPECT_EQ(find(again, "Trust anchors")->Detail, "trust store refreshed");
  const std::vector<std::string> journal = takeJournal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "run update-ca-certificates"), journal.end());
  EXPECT_FALSE(fake.files.Exists("/var/lib/fenlo/fenlo-root-ca.pem"));
}

TEST_F(LeaveTest, ANebulaTheAgentDoesNotManageStays) {
  fake.files.Add("/etc/fenlo/fenlo.yaml", std::string(kConfig) + "manage_nebula: false\n");
  const Report r = leave();
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(find(r, "Nebula bundle")->Detail, "not managed by the agent; left in place");
  EXPECT_TRUE(fake.files.Exists("/etc/nebula/host.key"));
}

TEST_F(LeaveTest, TheDirectoriesOfTheConfigurationOrTheDefaults) {
  fake.files.Add("/etc/fenlo/fenlo.yaml",
                 "provision_url: https://p\nrole: server\nstate_dir: /srv/fenlo\ntls_dir: /srv/tls\n");
  sys::Result<Target> custom = TargetFor(fake.host, "/etc/fenlo/fenlo.yaml");
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->ConfigPresent);
  EXPECT_EQ(custom->StateDir, "/srv/fenlo");
  EXPECT_EQ(custom->TLSDir, "/srv/tls");
  EXPECT_EQ(custom->NebulaDir, "/etc/nebula");

  sys::Result<Target> absent = TargetFor(fake.host, "/etc/fenlo/absent.yaml");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->ConfigPresent);
  EXPECT_EQ(absent->StateDir, "/var/lib/fenlo");
  EXPECT_EQ(absent->TLSDir, "/etc/fenlo/tls");

  fake.files.Add("/etc/fenlo/fenlo.yaml", "role: [unclosed\n");
  sys::Result<Target> broken = TargetFor(fake.host, "/etc/fenlo/fenlo.yaml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("load config /etc/fenlo/fenlo.yaml: ")) << broken.error().text();
}

TEST_F(LeaveTest, PacmanSectionGoesWithItsModeAndTheRestOfTheFile) {
  const std::string before = "[options]\nHoldPkg = pacman\n\n[core]\nInclude = /etc/pacman.d/mirrorlist\n";
  fake.files.Add("/etc/pacman.conf",
                 before +
                     "\n# Fenloarch \u2014 Fenlo fleet tools (managed by fenlo-agent; token-less, public read)\n"
                     "[fenloarch]\nSigLevel = Required\nServer = https://pkg.fenlo.dev/x\n",
                 0600);
  const Report r = leave();
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(find(r, "Repository")->Detail,
            "removed fenloarch.list, fenloarch.asc, [fenloarch] from /etc/pacman.conf; the signing key stays in "
            "pacman's keyring");
  ASSERT_NE(fake.files.Find("/etc/pacman.conf"), nullptr);
  EXPECT_EQ(fake.files.Find("/etc/pacman.conf")->data, before);
  EXPECT_EQ(fake.files.Find("/etc/pacman.conf")->mode, 0600U);
}

}  // namespace
}  // namespace fenlo::leave
