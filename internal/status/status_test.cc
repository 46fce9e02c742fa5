#include "internal/status/status.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/fleet/fleet.h"
#include "tests/support/testpki.h"

namespace fenlo::status {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A machine made of maps: files, stat answers, programs and their outputs.
struct FakeMachine {
  std::map<std::string, std::string> files;
  std::map<std::string, const sys::ErrorKind*> statErrors;  // path -> error kind
  std::map<std::string, std::string> programs;               // name -> path
  std::map<std::string, std::string> outputs;  // "prog args" -> output; absent fails
  std::vector<std::string> ran;
  Clock::time_point now = Clock::from_time_t(1750000000);

  Probes probes() {
    Probes p;
    p.lookPath = [this](const std::string& name) -> sys::Result<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return sys::Error("not found", sys::ErrNotExist);
      return it->second;
    };
    p.runCommand = [this](const std::string& name, const std::vector<std::string>& args) {
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      auto it = outputs.find(line);
      if (it == outputs.end()) return sys::Result<std::string>(sys::Error("exit status 1", sys::ErrExitStatus));
      return sys::Result<std::string>(it->second);
    };
    p.statFile = [this](const std::string& path) -> sys::Status {
      auto it = statErrors.find(path);
      if (it != statErrors.end()) return sys::Error("stat " + path, *it->second);
      if (files.count(path) != 0) return sys::Ok();
      return sys::Error("stat " + path, sys::ErrNotExist);
    };
    p.readFile = [this](const std::string& path) -> sys::Result<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return sys::Error("open " + path, sys::ErrNotExist);
      return it->second;
    };
    p.now = [this] { return now; };
    p.npmrcPath = "/home/u/.npmrc";
    return p;
  }

  std::string certExpiringIn(Clock::duration left) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "c";
    tmpl.notBefore = now - hours(24 * 30);
    tmpl.notAfter = now + left;
    return testing::IssueCert(tmpl).certPEM;
  }
};

TEST(GatherNebulaTest, InterfaceChoice) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> ipOutputs;
    bool up;
    std::string iface;
  } cases[] = {
      {"both up: nebula0 wins",
       {{"ip link show nebula0", "5: nebula0: <POINTOPOINT,UP,LOWER_UP> mtu 1300"},
        {"ip link show fenlo0", "6: fenlo0: <UP> mtu 1300"}},
       true,
       "nebula0"},
      {"nebula0 missing, fenlo0 up", {{"ip link show fenlo0", "6: fenlo0: <BROADCAST,UP,LOWER_UP>"}}, true, "fenlo0"},
      {"LOWER_UP alone is not UP", {{"ip link show fenlo0", "6: fenlo0: <BROADCAST,LOWER_UP>"}}, false, ""},
      {"UP at the end of the list", {{"ip link show nebula0", "5: nebula0: <NO-CARRIER,UP>"}}, true, "nebula0"},
      {"no interface", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.programs["ip"] = "/usr/sbin/ip";
    m.outputs = c.ipOutputs;
    StatusReport r = Gather(m.probes());
    EXPECT_EQ(r.Nebula.Up, c.up);
    EXPECT_EQ(r.Nebula.Interface, c.iface);
  }
}

TEST(GatherNebulaTest, WithoutIpReadsOperstate) {
  struct Case {
    std::map<std::string, std::string> files;
    bool up;
    std::string iface;
  } cases[] = {
      {{{"/sys/class/net/nebula0/operstate", "unknown\n"}}, true, "nebula0"},
      {{{"/sys/class/net/nebula0/operstate", "  down \n"}, {"/sys/class/net/fenlo0/operstate", ""}}, true, "fenlo0"},
      {{{"/sys/class/net/nebula0/operstate", "down\n"}}, false, ""},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.files = c.files;
    StatusReport r = Gather(m.probes());
    EXPECT_EQ(r.Nebula.Up, c.up);
    EXPECT_EQ(r.Nebula.Interface, c.iface);
  }
}

TEST(CertInfoTest, ValidityAndWholeDays) {
  struct Case {
    std::string name;
    Clock::duration left;
    bool valid;
    int64_t days;
  } cases[] = {
      {"36 hours ahead", hours(36), true, 1},
      {"47h59m ahead", hours(47) + minutes(59), true, 1},
      {"23 hours ahead", hours(23), true, 0},
      {"12 hours past", -hours(12), false, 0},
      {"36 hours past", -hours(36), false, -1},
      {"exactly now", seconds(0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.files["/etc/fenlo/tls/client.crt"] = m.certExpiringIn(c.left);
    CertInfo info = certInfo(m.probes(), "/etc/fenlo/tls/client.crt");
    EXPECT_EQ(info.Valid, c.valid);
    EXPECT_EQ(info.DaysRemaining, c.days);
    EXPECT_FALSE(info.NotAfter.empty());
  }
}

TEST(CertInfoTest, NotAfterIsRfc3339Utc) {
  FakeMachine m;
  m.now = Clock::from_time_t(1751364000 - 3600 * 24 * 10);  // ten days before 2025-07-01T10:00:00Z
  m.files["/c.crt"] = m.certExpiringIn(hours(24 * 10));
  EXPECT_EQ(certInfo(m.probes(), "/c.crt").NotAfter, "2025-07-01T10:00:00Z");
}

TEST(CertInfoTest, UnreadableCertificatesGiveZeroInfo) {
  FakeMachine m;
  const std::string cert = m.certExpiringIn(hours(100));
  m.files["/key-first.crt"] = testing::NewEd25519KeyPEM() + cert;
  m.files["/garbage.crt"] = "not pem";
  m.files["/empty.crt"] = "";
  for (const char* path : {"/missing.crt", "/key-first.crt", "/garbage.crt", "/empty.crt"}) {
    SCOPED_TRACE(path);
    CertInfo info = certInfo(m.probes(), path);
    EXPECT_FALSE(info.Valid);
    EXPECT_EQ(info.DaysRemaining, 0);
    EXPECT_EQ(info.NotAfter, "");
  }
}

TEST(GatherCertsTest, ReadsFixedDirectory) {
  FakeMachine m;
  m.files["/etc/fenlo/tls/host.crt"] = m.certExpiringIn(hours(24 * 200));
  StatusReport r = Gather(m.probes());
  EXPECT_FALSE(r.Certs.Client.Valid);
  EXPECT_TRUE(r.Certs.Host.Valid);
  EXPECT_EQ(r.Certs.Host.DaysRemaining, 200);
}

TEST(GatherWazuhTest, InstallationProbesInOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> setup;
    bool installed;
    bool connected;
  } cases[] = {
      {"unit file listed, active",
       [](FakeMachine& m) {
         m.outputs["systemctl list-unit-files wazuh-agent.service"] = "wazuh-agent.service enabled enabled\n";
         m.outputs["systemctl is-active wazuh-agent"] = "active\n";
       },
       true, true},
      {"unit file listed, inactive",
       [](FakeMachine& m) {
         m.outputs["systemctl list-unit-files wazuh-agent.service"] = "wazuh-agent.service disabled\n";
       },
       true, false},
      {"permission denied on control program",
       [](FakeMachine& m) {
         m.statErrors["/var/ossec/bin/wazuh-control"] = &sys::ErrPermission;
         m.outputs["systemctl is-active wazuh-agent"] = "active";
       },
       true, true},
      {"pacman knows the package",
       [](FakeMachine& m) { m.outputs["pacman -Q wazuh-agent"] = "wazuh-agent 4.7.0-1\n"; }, true, false},
      {"pacman answers blank", [](FakeMachine& m) { m.outputs["pacman -Q wazuh-agent"] = " \n"; }, false, false},
      {"dpkg lists the package",
       [](FakeMachine& m) { m.outputs["dpkg -l wazuh-agent"] = "ii  wazuh-agent 4.7.0 amd64\n"; }, true, false},
      {"control program with keys",
       [](FakeMachine& m) {
         m.files["/var/ossec/bin/wazuh-control"] = "";
         m.files["/var/ossec/etc/client.keys"] = "001 host any key\n";
       },
       true, false},
      {"control program, empty keys",
       [](FakeMachine& m) {
         m.files["/var/ossec/bin/wazuh-control"] = "";
         m.files["/var/ossec/etc/client.keys"] = " \n";
       },
       false, false},
      {"control program found on PATH with keys",
       [](FakeMachine& m) {
         m.programs["wazuh-control"] = "/usr/bin/wazuh-control";
         m.files["/var/ossec/etc/client.keys"] = "001 host any key\n";
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    StatusReport r = Gather(m.probes());
    EXPECT_EQ(r.Wazuh.Installed, c.installed);
    EXPECT_EQ(r.Wazuh.Connected, c.connected);
  }
}

TEST(GatherWazuhTest, NotInstalledSkipsActivityProbe) {
  FakeMachine m;
  m.outputs["systemctl is-active wazuh-agent"] = "active";
  StatusReport r = Gather(m.probes());
  EXPECT_FALSE(r.Wazuh.Connected);
  for (const std::string& line : m.ran) EXPECT_NE(line, "systemctl is-active wazuh-agent");
}

TEST(GatherReposTest, MarkersAnywhereInFile) {
  FakeMachine m;
  m.files["/etc/pacman.conf"] = "#[fenloarch]\n";
  m.files["/home/u/.npmrc"] = std::string("registry=https://") + fleet::NpmRegistryHost + "/\n";
  m.files["/etc/docker/daemon.json"] = "{}";
  StatusReport r = Gather(m.probes());
  EXPECT_TRUE(r.Repos.Pacman);
  EXPECT_TRUE(r.Repos.Npmrc);
  EXPECT_FALSE(r.Repos.Docker);
}

TEST(JSONTest, KeyOrderAndOmissions) {
  StatusReport r;
  r.Nebula = {true, "fenlo0"};
  r.Certs.Client = {true, 12, "2025-07-01T10:00:00Z"};
  r.Wazuh = {true, false};
  r.Repos = {false, true, false};
  EXPECT_EQ(r.JSON(),
            R"({"nebula":{"up":true,"interface":"fenlo0"},)"
            R"("certs":{"client":{"valid":true,"days_remaining":12,"not_after":"2025-07-01T10:00:00Z"},)"
            R"("host":{"valid":false,"days_remaining":0}},)"
            R"("wazuh":{"installed":true,"connected":false},)"
            R"("repos":{"pacman_fenloarch":false,"npmrc_fenlo":true,"docker_daemon":false}})");
}

TEST(JSONTest, EncodingFailureGivesErrorObject) {
  StatusReport r;
  r.Nebula = {true, "bad\xff"};
  nlohmann::json parsed = nlohmann::json::parse(r.JSON());
  ASSERT_TRUE(parsed.contains("error"));
  EXPECT_NE(parsed["error"].get<std::string>(), "");
}

}  // namespace
}  // namespace fenlo::status
