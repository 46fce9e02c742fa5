/*
 * Tests the examination from outside, by its report, on a fake host with its own files, clock,
 * command runner and resolver. Machine builds a host on which no check complains; a test changes
 * one part of it, calls examine(), which first writes the cycle record to the fake files, and
 * looks up the check by name. The fixture is itself a Machine, and the table tests build a new one
 * for each row, so that one row's damage cannot reach the next.
 */
#include "internal/doctor/doctor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "internal/daemon/lastcycle.h"
#include "internal/provision/errors.h"
#include "internal/repo/repo.h"
#include "tests/support/fakes.h"
#include "tests/support/pgpkeys.h"
#include "tests/support/testpki.h"

namespace fenlo::doctor {
namespace {

using std::chrono::hours;

// Ends in a newline so that a test can append a section, such as daemon or telemetry. The
// directory, interface and unit named here must agree with the files and command answers that
// Machine sets up.
constexpr const char* kConfig =
    "provision_url: https://provision.test\nrole: server\nstate_dir: /var/lib/fenlo\ntls_dir: /etc/fenlo/tls\n"
    "nebula_iface: fenlo0\nnebula_service: nebula-fenlo.service\ntrust:\n  enabled: true\n";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kAnchors = "/usr/local/share/ca-certificates";

// A CA valid around the machine's (fake) clock, as the anchor check wants.
std::string caAt(const std::string& name, sys::TimePoint now) {
  testing::CertTemplate t;
  t.commonName = name;
  t.isCA = true;
  t.notBefore = now - hours(24);
  t.notAfter = now + hours(24 * 3650);
  return testing::IssueCert(t).certPEM;
}

// A machine that is healthy in every respect the doctor checks; each case
// then breaks one thing.
class Machine {
 public:
  Machine() {
    const sys::TimePoint now = host_.clock.now;
    files().Add(config::DefaultPath, kConfig);
    files().AddDir("/etc/fenlo/tls");
    // Both pairs are signed by ca_ and have an hour behind them and 300 days ahead. Moving the
    // clock on by 301 days therefore expires them, and moving it back by 400 puts it before their
    // start.
    for (const char* name : {"client", "host"}) {
      testing::CertTemplate t;
      t.commonName = name;
      t.notBefore = now - hours(1);
      t.notAfter = now + hours(24 * 300);
      pairs_[name] = testing::IssueCert(t, ca_);
      putPair(name, pairs_[name]);
    }
    // The same two strings go to the anchor directory, the state directory and the bundle, as the
    // anchor checks want the three to agree. A test that regenerates one of them makes a different
    // certificate, even under the same name.
    const std::string root = caAt("Fleet Root", now);
    const std::string web = caAt("Fleet Web Root", now);
    files().Add(std::string(kAnchors) + "/" + fleet::RootCAAnchorName, root);
    files().Add(std::string(kAnchors) + "/" + fleet::WebRootCAAnchorName, web);
    files().Add(std::string("/var/lib/fenlo/") + fleet::RootCACopyName, root);
    files().Add(std::string("/var/lib/fenlo/") + fleet::WebRootCACopyName, web);
    files().Add(kBundle, testing::NewCA("Some Public Root").certPEM + root + web);
    host_.runner.installed = {"apt-get", "ip"};
    files().Add(repo::AptKeyringPath, testing::kPGPKey);
    files().Add(repo::AptSourcePath, repo::DebianSourceLine());
    host_.runner.On("systemctl is-active fenlo-agentd.service", "active\n");
    host_.runner.On("systemctl is-active nebula-fenlo.service", "active\n");
    host_.runner.On("ip link show fenlo0", "7: fenlo0: <POINTOPOINT,UP,LOWER_UP> mtu 1300\n");
    host_.names.resolvable = {fleet::MeshDomain};
    // The cycle starts at the very instant the certificates do, an hour ago, and ends 20 seconds
    // later; a cycle older than the certificates is itself a failure. From its start to the next
    // due time is six hours.
    record_.started = now - hours(1);
    record_.ended = now - hours(1) + std::chrono::seconds(20);
    record_.nextDue = now + hours(5);
    record_.stages = {{"rotation", daemon::StageOutcome::kOk, "tls-server: not due; tls-client: not due", {}},
                      {"trust", daemon::StageOutcome::kOk, "unchanged", {}},
                      {"repository", daemon::StageOutcome::kOk, "already configured", {}},
                      {"telemetry", daemon::StageOutcome::kSkipped, "telemetry off", {}}};
    // The probe stands in for the network and notes the URL it was given. It captures this, so a
    // Machine must not be copied or moved after construction.
    options_.probeServer = [this](const sys::Context&, const config::Config& cfg) -> sys::Status {
      probedURL_ = cfg.ProvisionURL;
      return serverAnswer_;
    };
  }

  testing::FakeFileSystem& files() { return host_.files; }

  // The files of the pair "host" or "client" in the configured TLS directory.
  static fleet::PairFiles filesOf(const std::string& name) {
    const fleet::KeyPairPaths pairs = fleet::KeyPairsIn("/etc/fenlo/tls");
    return name == "host" ? pairs.Server : pairs.Client;
  }

  // Cases that replace a pair use this to write both halves, so that the key still matches; the
  // key gets mode 0600, as a wider one would fail the mode check.
  void putPair(const std::string& name, const testing::PEMPair& pair) {
    files().Add(filesOf(name).Cert, pair.certPEM);
    files().Add(filesOf(name).Key, pair.keyPEM, 0600);
  }

  Report examine() {
    // Encoded at each call, so changes to record_ count only when made before it. A test that
    // wants no record on disk calls Examine directly.
    files().Add(fleet::LastCyclePath, daemon::EncodeCycleRecord(record_));
    return Examine(sys::Context::Background(), host_.host, options_);
  }

  // The check named `name`; a failure when there is none.
  static Check find(const Report& r, const std::string& name) {
    for (const Check& c : r.Checks) {
      if (c.Name == name) return c;
    }
    // Does not stop the test: the caller goes on with an empty Check, whose default verdict is
    // kOk, but the test is already marked as failed.
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  testing::FakeHost host_;
  testing::PEMPair ca_ = testing::NewCA("Fleet Root");
  std::map<std::string, testing::PEMPair> pairs_;
  daemon::CycleRecord record_;
  Options options_;
  sys::Status serverAnswer_ = sys::Ok();
  std::string probedURL_;
};

class DoctorTest : public ::testing::Test, public Machine {};

TEST_F(DoctorTest, HealthyMachinePassesEveryCheckAndWritesNothing) {
  const Report r = examine();
  // The first run put the cycle record in place, which is a write of the test's own. Clearing the
  // journal here and calling Examine directly leaves only the doctor's writes, and there must be
  // none.
  files().journal.clear();
  const Report again = Examine(sys::Context::Background(), host_.host, options_);
  for (const Check& c : again.Checks) {
    EXPECT_EQ(c.Result, Verdict::kOk) << c.Name << ": " << c.Reason;
    EXPECT_TRUE(c.Hint.empty()) << c.Name;
  }
  EXPECT_FALSE(again.Failed());
  EXPECT_EQ(again.Checks.size(), r.Checks.size());
  // Every group is there, in order.
  std::vector<std::string> names;
  for (const Check& c : again.Checks) names.push_back(c.Name);
  // The exact list also pins the order: groups finish in whatever order their threads do, but the
  // report keeps the order of the array in Examine.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "configuration", "tls files", "client key pair", "client certificate", "server key pair",
                       "server certificate", "clock", "agent daemon", "last cycle", "cycle: rotation", "cycle: trust",
                       "cycle: repository", "cycle: telemetry", "provisioning server", "mesh unit", "mesh interface",
                       "mesh DNS", "anchor fenlo-root-ca.crt", "anchor fenlo-web-root-ca.crt", "repository", "collector"}));
  EXPECT_EQ(probedURL_, "https://provision.test");
  EXPECT_TRUE(files().journal.empty());
  // Looks at the commands of both runs and accepts only the two that ask for a state, so a command
  // that changes the machine fails here.
  for (const std::string& call : host_.runner.calls) {
    EXPECT_TRUE(call.starts_with("systemctl is-active ") || call.starts_with("ip link show ")) << call;
  }
}

TEST_F(DoctorTest, EachFaultIsItsCheckWithAHint) {
  // One row breaks one thing and names the check that must notice it, with its verdict and a part
  // of its reason. Other checks may fail as well in a row, for a moved clock touches several.
  struct Case {
    std::string fault;
    std::function<void(Machine&)> breakIt;
    std::string check;
    Verdict want;
    std::string reasonHas;
  } cases[] = {
      {"mismatched client pair",
       [](Machine& t) { t.files().Add(t.filesOf("client").Key, testing::NewEd25519KeyPEM(), 0600); },
       "client key pair", Verdict::kFail, "does not match"},
      {"server certificate inside the window",
       [](Machine& t) {
         // A new 90-day certificate with 80 days used and 10 left. It is still valid, so the check
         // must warn and not fail; the whole pair is replaced, which keeps the key check passing.
         testing::CertTemplate s;
         s.commonName = "host";
         s.notBefore = t.host_.clock.now - hours(24 * 80);
         s.notAfter = t.host_.clock.now + hours(24 * 10);
         t.putPair("host", testing::IssueCert(s, t.ca_));
       },
       "server certificate", Verdict::kWarn, "inside the renewal window"},
      {"expired client certificate", [](Machine& t) { t.host_.clock.now += hours(24 * 301); }, "client certificate",
       Verdict::kFail, "expired"},
      {"clock before the certificates' start", [](Machine& t) { t.host_.clock.now -= hours(24 * 400); }, "clock",
       Verdict::kFail, "before the client certificate's start"},
      {"certificate writable by others",
       [](Machine& t) { t.files().Add(t.filesOf("client").Cert, t.pairs_["client"].certPEM, 0666); }, "tls files",
       Verdict::kFail, "client.crt has mode 0666; others may change it"},
      {"key readable by others", [](Machine& t) { t.files().Add(t.filesOf("host").Key, t.pairs_["host"].keyPEM, 0644); },
       "tls files", Verdict::kFail, "has mode 0644"},
      {"daemon stopped", [](Machine& t) { t.host_.runner.On("systemctl is-active fenlo-agentd.service", "inactive\n", testing::FakeRunner::ExitStatus(3)); },
       "agent daemon", Verdict::kFail, "fenlo-agentd.service is inactive"},
      {"stale last cycle", [](Machine& t) { t.host_.clock.now += hours(13); }, "last cycle", Verdict::kFail,
       "more than two periods"},
      {"period from the daemon's setting, not the record",
       [](Machine& t) {
         // The record alone would suggest 70 minutes between cycles, from a start 60 minutes ago
         // to a next due in 10. With the configured 20 minutes, two periods are 40, and the cycle
         // ended 59 minutes 40 seconds ago, so it is stale.
         t.files().Add(config::DefaultPath, std::string(kConfig) + "daemon:\n  period: 20m\n");
         t.record_.nextDue = t.host_.clock.now + std::chrono::minutes(10);
       },
       "last cycle", Verdict::kFail, "more than two periods (20 minutes each)"},
      {"failed attempt after a good cycle",
       [](Machine& t) {
         const sys::TimePoint now = t.host_.clock.now;
         t.record_.failedAttempt = daemon::FailedAttempt{now - hours(1) / 2, now - hours(1) / 4, "signal: Killed"};
       },
       "last cycle", Verdict::kFail, "failed: signal: Killed; last finished cycle ended"},
      {"cycle ended in the future",
       [](Machine& t) { t.record_.ended = t.host_.clock.now + hours(24 * 300); }, "last cycle", Verdict::kFail,
       "in the future"},
      {"a record from long ago that claims a far next due",
       [](Machine& t) {
         // Judged by its own dates this record has a period of 99 years and would not look late,
         // so the check must take the period from elsewhere.
         t.record_.started = t.record_.ended = sys::TimePoint(std::chrono::seconds(978307200));  // 2001
         t.record_.nextDue = sys::TimePoint(std::chrono::seconds(4102444800));                 // 2100
       },
       "last cycle", Verdict::kFail, "more than one period"},
      {"a cycle before the certificates existed",
       [](Machine& t) { t.record_.ended = t.record_.started = t.host_.clock.now - hours(8); }, "last cycle",
       Verdict::kFail, "before the certificates' start"},
      {"stage that needed a repair",
       [](Machine& t) { t.record_.stages[1] = {"trust", daemon::StageOutcome::kDegraded, "DNS: repaired", {}}; },
       "cycle: trust", Verdict::kWarn, "degraded: DNS: repaired"},
      {"failed stage", [](Machine& t) { t.record_.stages[1] = {"trust", daemon::StageOutcome::kFailed, "dns: systemd-resolved not active", {}}; },
       "cycle: trust", Verdict::kFail, "failed: dns: systemd-resolved not active"},
      {"server unreachable", [](Machine& t) { t.serverAnswer_ = sys::Error("Couldn't connect to server", provision::ErrConnect); },
       "provisioning server", Verdict::kFail, "TCP: Couldn't connect"},
      {"server name unknown", [](Machine& t) { t.serverAnswer_ = sys::Error("Could not resolve host", provision::ErrNameLookup); },
       "provisioning server", Verdict::kFail, "DNS: Could not resolve"},
      {"server silent", [](Machine& t) { t.serverAnswer_ = sys::Error("context deadline exceeded", sys::ErrDeadlineExceeded); },
       "provisioning server", Verdict::kFail, "did not answer within 10 s"},
      {"identity refused", [](Machine& t) { t.serverAnswer_ = sys::Error::Wrap("GET x", sys::Error("provision: unauthorized: no", provision::ErrUnauthorized)); },
       "provisioning server", Verdict::kFail, "HTTP: GET x"},
      {"mesh interface down", [](Machine& t) { t.host_.runner.On("ip link show fenlo0", "7: fenlo0: <POINTOPOINT> mtu 1300\n"); },
       "mesh interface", Verdict::kFail, "fenlo0 is down"},
      {"no ip, the kernel says down",
       [](Machine& t) {
         // Without the ip command the interface's state is read from the kernel's file. The next
         // row leaves that file out too, and the reason must then name the path that could not be
         // opened.
         t.host_.runner.installed.erase("ip");
         t.files().Add("/sys/class/net/fenlo0/operstate", "down\n");
       },
       "mesh interface", Verdict::kFail, "fenlo0 is down"},
      {"no ip, no interface", [](Machine& t) { t.host_.runner.installed.erase("ip"); }, "mesh interface",
       Verdict::kFail, "fenlo0 not found (open /sys/class/net/fenlo0/operstate: "},
      {"mesh name unresolved", [](Machine& t) { t.host_.names.resolvable.clear(); }, "mesh DNS", Verdict::kFail,
       "no such host"},
      {"anchor missing", [](Machine& t) { ASSERT_TRUE(t.files().Remove(std::string(kAnchors) + "/fenlo-root-ca.crt")); },
       "anchor fenlo-root-ca.crt", Verdict::kFail, "not installed"},
      {"anchor swapped for another CA",
       [](Machine& t) {
         // Same common name and same dates as the genuine root, but another certificate: a
         // comparison by name would let it through.
         t.files().Add(std::string(kAnchors) + "/fenlo-root-ca.crt", caAt("Fleet Root", t.host_.clock.now));
       },
       "anchor fenlo-root-ca.crt", Verdict::kFail, "is not the fleet's certificate"},
      {"anchor with a second CA appended",
       [](Machine& t) {
         const std::string path = std::string(kAnchors) + "/fenlo-web-root-ca.crt";
         // The genuine certificate stays first in the file, so a check that reads only the first
         // one would miss the CA behind it.
         t.files().Add(path, t.files().Find(path)->data + testing::NewCA("Other").certPEM);
       },
       "anchor fenlo-web-root-ca.crt", Verdict::kFail, "holds more than the fleet's certificate"},
      {"anchor not in the bundle", [](Machine& t) { t.files().Add(kBundle, testing::NewCA("Some Public Root").certPEM); },
       "anchor fenlo-web-root-ca.crt", Verdict::kFail, "missing from /etc/ssl/certs/ca-certificates.crt"},
      {"repository key broken", [](Machine& t) { t.files().Add(repo::AptKeyringPath, "<html>"); }, "repository",
       Verdict::kFail, "is missing"},
      {"collector down with telemetry on",
       [](Machine& t) {
         // The collector is judged by its unit only once telemetry is on; the default machine has
         // no answer set for that unit and still passes.
         t.files().Add(config::DefaultPath, std::string(kConfig) + "telemetry:\n  level: metrics\n");
         t.host_.runner.On("systemctl is-active fenlo-alloy.service", "failed\n", testing::FakeRunner::ExitStatus(3));
       },
       "collector", Verdict::kFail, "fenlo-alloy.service is failed"},
  };
  for (const Case& c : cases) {
    Machine t;
    c.breakIt(t);
    const Report r = t.examine();
    const Check got = find(r, c.check);
    EXPECT_EQ(got.Result, c.want) << c.fault << ": " << got.Reason;
    EXPECT_NE(got.Reason.find(c.reasonHas), std::string::npos) << c.fault << ": " << got.Reason;
    EXPECT_FALSE(got.Hint.empty()) << c.fault;
    // A warning must not fail the report. In the two rows that want one, this also proves that no
    // other check failed.
    EXPECT_EQ(r.Failed(), c.want == Verdict::kFail) << c.fault;
  }
}

// The stages of a cycle that is not the latest word on the machine are
// shown, but none of them passes.
TEST_F(DoctorTest, StagesOfACycleThatIsNotCurrentNeverPass) {
  // Comes from the fixture's clock but is put into the records of new Machines, so both fake
  // clocks have to start at the same time.
  const sys::TimePoint now = host_.clock.now;
  const std::pair<const char*, std::function<void(Machine&)>> cases[] = {
      {"failed attempt", [now](Machine& t) { t.record_.failedAttempt = daemon::FailedAttempt{now, now, "exit status 1"}; }},
      {"stale", [](Machine& t) { t.host_.clock.now += hours(13); }},
      {"from the future", [now](Machine& t) { t.record_.ended = now + hours(24); }},
  };
  for (const auto& [name, age] : cases) {
    Machine t;
    age(t);
    const Report r = t.examine();
    EXPECT_EQ(find(r, "last cycle").Result, Verdict::kFail) << name;
    // The record still says ok for three stages and skipped for the fourth. All of them must drop
    // to a warning, as they describe a cycle that no longer speaks for the machine.
    for (const char* stage : {"cycle: rotation", "cycle: trust", "cycle: repository", "cycle: telemetry"}) {
      const Check c = find(r, stage);
      EXPECT_EQ(c.Result, Verdict::kWarn) << name << " " << stage;
      EXPECT_NE(c.Reason.find("not the latest attempt"), std::string::npos) << c.Reason;
    }
  }
}

TEST_F(DoctorTest, AFailedAttemptWithoutAFinishedCycleStandsAlone) {
  // Clears the stages and the times as well, so the record holds nothing but the failed attempt
  // and no stage has a check to show.
  record_ = daemon::CycleRecord{};
  record_.failedAttempt = daemon::FailedAttempt{host_.clock.now, host_.clock.now, "time limit of 1h0m0s exceeded"};
  const Report r = examine();
  const Check c = find(r, "last cycle");
  EXPECT_EQ(c.Result, Verdict::kFail);
  EXPECT_NE(c.Reason.find("time limit of 1h0m0s exceeded; no cycle has finished yet"), std::string::npos) << c.Reason;
  for (const Check& other : r.Checks) EXPECT_FALSE(other.Name.starts_with("cycle: ")) << other.Name;
}

// The repository is judged for the package manager that setup-repo would
// configure, whichever the machine has.
TEST_F(DoctorTest, RepositoryIsJudgedForThePackageManagerInUse) {
  // The apt files are on the machine in every row, so the row with pacman alone shows that they do
  // not count there. Where both managers exist pacman decides, a commented-out section is no
  // section, and with neither the check passes as skipped.
  const struct {
    const char* name;
    std::set<std::string> installed;
    const char* pacmanConf;  // nullptr: none
    Verdict want;
    const char* reason;
  } cases[] = {
      {"apt", {"apt-get"}, nullptr, Verdict::kOk, "/etc/apt/sources.list.d/fenloarch.list with its signing key"},
      {"pacman with the section", {"pacman", "apt-get"}, "[options]\n[fenloarch]\nServer = https://x\n", Verdict::kOk,
       "[fenloarch] declared for pacman"},
      {"pacman without it", {"pacman"}, "[options]\n#[fenloarch]\n", Verdict::kFail, "pacman has no [fenloarch] section"},
      {"neither", {}, nullptr, Verdict::kOk, "skipped: neither pacman nor apt-get found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.host_.runner.installed = c.installed;
    if (c.pacmanConf != nullptr) t.files().Add(fleet::PacmanConfPath, c.pacmanConf);
    const Check got = find(t.examine(), "repository");
    EXPECT_EQ(got.Result, c.want);
    EXPECT_EQ(got.Reason, c.reason);
  }
}

TEST_F(DoctorTest, WithoutAConfigurationTheIndependentChecksStillRun) {
  ASSERT_TRUE(files().Remove(config::DefaultPath));
  // Called directly, as examine() would write a cycle record; the reason checked below then shows
  // that the record's path comes from the options, not from the configuration.
  const Report r = Examine(sys::Context::Background(), host_.host, options_);
  EXPECT_EQ(find(r, "configuration").Result, Verdict::kFail);
  EXPECT_EQ(find(r, "last cycle").Reason, "no cycle recorded in /var/lib/fenlo/last-cycle.json");
  EXPECT_EQ(find(r, "repository").Result, Verdict::kOk);
  EXPECT_TRUE(probedURL_.empty());
}

TEST_F(DoctorTest, JSONCarriesEveryCheck) {
  host_.runner.On("ip link show fenlo0", "", sys::Error("exit status 1"));
  const Report r = examine();
  const nlohmann::json j = nlohmann::json::parse(r.JSON());
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), r.Checks.size());
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i]["name"], r.Checks[i].Name);
    EXPECT_EQ(j[i]["result"], VerdictName(r.Checks[i].Result));
    EXPECT_EQ(j[i]["reason"], r.Checks[i].Reason);
    EXPECT_EQ(j[i]["hint"], r.Checks[i].Hint);
  }
  // Searches the raw text, since parsing would lose the order of the keys: the name must come
  // directly before the result, without spaces.
  EXPECT_NE(r.JSON().find(R"("name":"mesh interface","result":"fail")"), std::string::npos);
}

}  // namespace
}  // namespace fenlo::doctor
