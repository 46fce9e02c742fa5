/*
 * Checks the status snapshot on a fake machine: a test scripts command output, adds files and sets
 * the clock, then gathers and compares the report. Most certificate cases call certInfo directly,
 * and the JSON cases fill a report by hand. Answers and files are set up before gathering starts,
 * because the probes then reach the fakes from several threads. Table rows get a machine of their
 * own, so scripted answers and recorded calls do not carry over from one row to the next.
 */
#include "internal/status/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::status {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A machine made of the shared fakes; a command without an answer fails as
// a missing program would.
struct FakeMachine : testing::FakeHost {
  // The clock starts at a fixed instant, so certificates issued relative to it give the same day
  // counts on every run. HOME makes Gather look for /home/u/.npmrc, the path the registry tests
  // fill.
  FakeMachine() : FakeHost(Clock::from_time_t(1750000000)) {
    runner.fallback.status = testing::FakeRunner::ExitStatus(1);
    env.Set("HOME", "/home/u");
  }
  StatusReport gather() { return Gather(sys::Context::Background(), host); }

  // The time left counts from the fake clock, so a test that moves the clock must do so before
  // calling this. It may be negative for an expired certificate, but must stay above minus 30
  // days, or the end would fall before the start.
  std::string certExpiringIn(Clock::duration left) {
    testing::CertTemplate tmpl;
    tmpl.commonName = "c";
    tmpl.notBefore = clock.now - hours(24 * 30);
    tmpl.notAfter = clock.now + left;
    return testing::IssueCert(tmpl).certPEM;
  }
};

// Outputs are keyed by the whole command line; an interface without one gets the failing fallback
// and counts as not up. The flag has to match as a whole word: LOWER_UP contains UP but does not
// count, while UP as the last flag before the closing bracket does.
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
    // With ip present the link flags decide; without it the state comes from operstate, as the
    // next test shows.
    m.runner.installed.insert("ip");
    for (const auto& [line, output] : c.ipOutputs) m.runner.On(line, output);
    StatusReport r = m.gather();
    EXPECT_EQ(r.Nebula.Up, c.up);
    EXPECT_EQ(r.Nebula.Interface, c.iface);
  }
}

// A state of "unknown" counts as up, and so does an empty operstate file. In the second row "
// down " is still read as down despite the blanks, so fenlo0 wins. In the last row fenlo0 has no
// file at all, which is not up.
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
    for (const auto& [path, content] : c.files) m.files.Add(path, content);
    StatusReport r = m.gather();
    EXPECT_EQ(r.Nebula.Up, c.up);
    EXPECT_EQ(r.Nebula.Interface, c.iface);
  }
}

// 47h59m is just under 2 days and truncates to 1; 36 hours past is -1.5 and truncates to -1, where
// rounding down would give -2. An end equal to the current time is already invalid, because the
// check is now < end.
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
    m.files.Add("/etc/fenlo/tls/client.crt", m.certExpiringIn(c.left));
    CertInfo info = certInfo(m.files, m.clock.now, "/etc/fenlo/tls/client.crt");
    EXPECT_EQ(info.Valid, c.valid);
    EXPECT_EQ(info.DaysRemaining, c.days);
    EXPECT_FALSE(info.NotAfter.empty());
    EXPECT_EQ(info.File, CertFile::kRead);  // expired or not, its end was read
  }
}

TEST(CertInfoTest, NotAfterIsRfc3339Utc) {
  FakeMachine m;
  // Set before the certificate is issued, since certExpiringIn adds its ten days to this clock and
  // so lands on the expected second.
  m.clock.now = Clock::from_time_t(1751364000 - 3600 * 24 * 10);  // ten days before 2025-07-01T10:00:00Z
  m.files.Add("/c.crt", m.certExpiringIn(hours(24 * 10)));
  EXPECT_EQ(certInfo(m.files, m.clock.now, "/c.crt").NotAfter, "2025-07-01T10:00:00Z");
}

// The key-first file holds a good certificate, but only the first block is decoded, and that is
// the key. The garbage and empty files are read without error and fail at the end date, while the
// FIFO is already refused by the read because it is no regular file.
TEST(CertInfoTest, UnreadableCertificatesGiveZeroInfo) {
  FakeMachine m;
  const std::string cert = m.certExpiringIn(hours(100));
  m.files.Add("/key-first.crt", testing::NewEd25519KeyPEM() + cert);
  m.files.Add("/garbage.crt", "not pem");
  m.files.Add("/empty.crt", "");
  m.files.AddSpecial("/fifo.crt", S_IFIFO);
  for (const char* path : {"/missing.crt", "/key-first.crt", "/garbage.crt", "/empty.crt", "/fifo.crt"}) {
    SCOPED_TRACE(path);
    CertInfo info = certInfo(m.files, m.clock.now, path);
    EXPECT_FALSE(info.Valid);
    EXPECT_EQ(info.DaysRemaining, 0);
    EXPECT_EQ(info.NotAfter, "");
    // Only the absent file is missing; the others are there but unreadable.
    EXPECT_EQ(info.File, std::string(path) == "/missing.crt" ? CertFile::kMissing : CertFile::kUnreadable);
  }
}

// Only the server pair's certificate exists, which also pins the mapping: Certs.Host comes from
// the server pair and Certs.Client from the client pair, whose absent file leaves it invalid.
TEST(GatherCertsTest, ReadsFixedDirectory) {
  FakeMachine m;
  m.files.Add(fleet::KeyPairsIn(fleet::DefaultTLSDir).Server.Cert, m.certExpiringIn(hours(24 * 200)));
  StatusReport r = m.gather();
  EXPECT_FALSE(r.Certs.Client.Valid);
  EXPECT_TRUE(r.Certs.Host.Valid);
  EXPECT_EQ(r.Certs.Host.DaysRemaining, 200);
}

// A hung systemctl or pacman must not hold the snapshot: every probe
// command runs under its own limit, and ends with the caller's context.
TEST(GatherTest, EveryProbeCommandIsBounded) {
  FakeMachine m;
  m.runner.installed.insert("ip");
  std::mutex mu;  // the probes run concurrently
  std::vector<std::string> unbounded;
  // The hook only observes: it notes commands with a missing or too distant deadline and supplies
  // no answer of its own.
  m.runner.hook = [&](const sys::Context& ctx, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
    const std::optional<sys::Deadline> deadline = ctx.Deadline();
    const std::lock_guard lock(mu);
    // A probe's deadline is set before its command reaches this hook, so it can lie at most
    // kProbeLimit ahead of the time read here.
    if (!deadline || *deadline > std::chrono::steady_clock::now() + kProbeLimit) unbounded.push_back(sys::CommandLine(cmd));
    return std::nullopt;
  };
  m.gather();
  // Keeps the next check from passing because nothing ran: two ip calls, systemctl
  // list-unit-files, pacman and dpkg make 5.
  EXPECT_GE(m.runner.calls.size(), 5u);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(unbounded.empty()) << unbounded.front();

  // The context is cancelled before Gather starts. The unit listing scripted below would count as
  // installed under a live context, so the "no" has to come from the cancellation.
  const sys::Context stopped = sys::Context::Background().WithCancel();
  stopped.Cancel();
  m.runner.hook = nullptr;
  m.runner.On("systemctl list-unit-files wazuh-agent.service", "wazuh-agent.service enabled enabled\n");
  EXPECT_FALSE(Gather(stopped, m.host).Wazuh.Installed);  // the stopped probe answers "no"
}

// Every probe command is in flight at once: each answer waits until all
// have started, which only concurrent probes reach. A probe run after
// another would wait out its limit and the count would fall short.
TEST(GatherTest, ProbeCommandsRunAtOnce) {
  FakeMachine m;
  m.runner.installed.insert("ip");
  constexpr size_t kAll = 5;  // ip for two interfaces, systemctl, pacman, dpkg
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  m.runner.hook = [&](const sys::Context& ctx, const sys::Command&) -> std::optional<testing::FakeRunner::Answer> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases mu, so the hooks of the other commands can enter and count themselves. The
    // predicate is tested on entry, so the hook that brings the count to kAll goes straight
    // through.
    cv.wait_until(lock, ctx.Deadline().value(), [&] { return started >= kAll; });
    return std::nullopt;
  };
  m.gather();
  // The count is exact because no sign of the agent is scripted: systemctl is-active is then not
  // asked, and would otherwise make it 6.
  EXPECT_EQ(started, kAll) << sys::FormatList(m.runner.calls);
}

// A row marked installed gives one sign by itself, which shows that this sign is enough without
// the others. Connected needs a scripted is-active answer as well; rows without one get the
// failing fallback and stay unconnected.
TEST(GatherWazuhTest, InstallationProbesInOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> setup;
    bool installed;
    bool connected;
  } cases[] = {
      {"unit file listed, active",
       [](FakeMachine& m) {
         m.runner.On("systemctl list-unit-files wazuh-agent.service", "wazuh-agent.service enabled enabled\n");
         m.runner.On("systemctl is-active wazuh-agent", "active\n");
       },
       true, true},
      {"unit file listed, inactive",
       [](FakeMachine& m) {
         m.runner.On("systemctl list-unit-files wazuh-agent.service", "wazuh-agent.service disabled\n");
       },
       true, false},
      {"permission denied on control program",
       [](FakeMachine& m) {
         // The kind of error decides: ErrPermission counts as installed, while a path that does
         // not exist gives no sign.
         m.files.Fail("stat", "/var/ossec/bin/wazuh-control",
                      sys::Error("stat /var/ossec/bin/wazuh-control: Permission denied", sys::ErrPermission));
         // This answer has no newline, unlike the one in the first row; the output is trimmed
         // before it is compared with "active".
         m.runner.On("systemctl is-active wazuh-agent", "active");
       },
       true, true},
      {"pacman knows the package",
       [](FakeMachine& m) { m.runner.On("pacman -Q wazuh-agent", "wazuh-agent 4.7.0-1\n"); }, true, false},
      {"pacman answers blank", [](FakeMachine& m) { m.runner.On("pacman -Q wazuh-agent", " \n"); }, false, false},
      {"dpkg lists the package",
       [](FakeMachine& m) { m.runner.On("dpkg -l wazuh-agent", "ii  wazuh-agent 4.7.0 amd64\n"); }, true, false},
      {"control program with keys",
       [](FakeMachine& m) {
         // Empty content is enough here, because only the program's existence is checked, while
         // the keys file needs more than whitespace.
         m.files.Add("/var/ossec/bin/wazuh-control", "");
         m.files.Add("/var/ossec/etc/client.keys", "001 host any key\n");
       },
       true, false},
      {"control program, empty keys",
       [](FakeMachine& m) {
         m.files.Add("/var/ossec/bin/wazuh-control", "");
         m.files.Add("/var/ossec/etc/client.keys", " \n");
       },
       false, false},
      {"control program found on PATH with keys",
       [](FakeMachine& m) {
         // Nothing exists at the fixed path, so the program is found through LookPath instead.
         m.runner.installed.insert("wazuh-control");
         m.files.Add("/var/ossec/etc/client.keys", "001 host any key\n");
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    StatusReport r = m.gather();
    EXPECT_EQ(r.Wazuh.Installed, c.installed);
    EXPECT_EQ(r.Wazuh.Connected, c.connected);
  }
}

// The activity answer is scripted as active while no sign of an installation exists. Connected
// must still be false, and the recorded calls show that the command was not even started.
TEST(GatherWazuhTest, NotInstalledSkipsActivityProbe) {
  FakeMachine m;
  m.runner.On("systemctl is-active wazuh-agent", "active");
  StatusReport r = m.gather();
  EXPECT_FALSE(r.Wazuh.Connected);
  for (const std::string& line : m.runner.calls) EXPECT_NE(line, "systemctl is-active wazuh-agent");
}

// A probe reads regular files within kFileLimit only; the marker in
// anything else does not count.
TEST(GatherReposTest, OnlyFilesWithinTheLimitCount) {
  // Both large files begin with the real marker, so size alone decides. The first is padded to
  // exactly kFileLimit bytes; the second is longer than that by the length of this line.
  const std::string npmrc = std::string("registry=https://") + fleet::NpmRegistryHost + "/\n";
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> setup;
    bool npmrc;
  } cases[] = {
      {"at the limit", [&](FakeMachine& m) { m.files.Add("/home/u/.npmrc", npmrc + std::string(kFileLimit - npmrc.size(), '#')); }, true},
      {"over the limit", [&](FakeMachine& m) { m.files.Add("/home/u/.npmrc", npmrc + std::string(kFileLimit, '#')); }, false},
      {"a directory", [](FakeMachine& m) { m.files.AddDir("/home/u/.npmrc"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    EXPECT_EQ(m.gather().Repos.Npmrc, c.npmrc);
  }
}

// The marker is matched as a plain substring, so the host inside a URL is enough. The Docker file
// exists without its marker, which shows that presence alone does not count.
TEST(GatherReposTest, MarkersAnywhereInFile) {
  FakeMachine m;
  m.files.Add("/home/u/.npmrc", std::string("registry=https://") + fleet::NpmRegistryHost + "/\n");
  m.files.Add("/etc/docker/daemon.json", "{}");
  StatusReport r = m.gather();
  EXPECT_TRUE(r.Repos.Npmrc);
  EXPECT_FALSE(r.Repos.Docker);
}

// The pacman section counts as pacman reads the file, not by its name.
TEST(GatherReposTest, PacmanSectionAsPacmanReadsIt) {
  // Leading blanks and a trailing comment still leave a section header, and an Include glob brings
  // in the section from another file. In the last row the missing include makes the whole parse
  // fail, and an error reads as "no" although the header follows.
  struct Case {
    std::string conf;
    bool configured;
  } cases[] = {
      {"[options]\n[fenloarch]\nServer = x\n", true},
      {"[options]\n  [fenloarch]  # by hand\n", true},
      {"[options]\nInclude = /etc/pacman.d/*.conf\n", true},
      {"[options]\n#[fenloarch]\n#Server = x\n", false},
      {"[options]\nServer = https://fenloarch.example/\n", false},
      {"[options]\nInclude = /etc/pacman.d/gone\n[fenloarch]\n", false},  // pacman refuses the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    FakeMachine m;
    // Present in every row, but it counts only where the configuration includes it, as the third
    // row does through the glob.
    m.files.Add("/etc/pacman.d/fleet.conf", "[fenloarch]\nServer = x\n");
    m.files.Add("/etc/pacman.conf", c.conf);
    EXPECT_EQ(m.gather().Repos.Pacman, c.configured);
  }
}

// The host certificate keeps its defaults, so its empty NotAfter drops the not_after key instead
// of writing an empty string. Comparing the whole text also pins the key order and the compact
// form.
TEST(JSONTest, KeyOrderAndOmissions) {
  StatusReport r;
  r.Nebula = {true, "fenlo0"};
  // File is left at its default here; it has no effect on the output, since the JSON does not
  // carry it.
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
  // The byte 0xff cannot occur in UTF-8, so the strict dump throws and JSON falls back to the
  // error object. Parsing the result shows that this hand-built text is itself valid JSON.
  r.Nebula = {true, "bad\xff"};
  nlohmann::json parsed = nlohmann::json::parse(r.JSON());
  // Stops the test if the key is absent: operator[] would then insert a null, and get would throw
  // on it.
  ASSERT_TRUE(parsed.contains("error"));
  EXPECT_NE(parsed["error"].get<std::string>(), "");
}

}  // namespace
}  // namespace fenlo::status
