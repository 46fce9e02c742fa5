/*
 * Runs TargetFor and Leave against a fake host, then checks the report, the files that remain and
 * the commands that were run. enrol() makes its changes through the ledger, so the record and the
 * kept originals are the ledger's own work; the tests of a machine without a record place their
 * files directly. leave() reads the target and then runs the steps, as a caller would. Commands
 * are written to the same journal as file changes, so a test can compare the order of the two.
 */
#include "internal/leave/leave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/certs/anchor.h"
#include "internal/ledger/ledger.h"
#include "internal/nebula/resolve.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::leave {
namespace {

using ledger::Entry;
using ledger::Kind;

constexpr const char* kConfig =
    "provision_url: https://provision.fenlo.dev\nrole: laptop\nstate_dir: /var/lib/fenlo\ntls_dir: /etc/fenlo/tls\n"
    "nebula_dir: /etc/nebula\nnebula_iface: fenlo0\n";
constexpr const char* kAnchor = "/usr/local/share/ca-certificates/fenlo-root-ca.crt";
constexpr const char* kAlloyConfig = "/etc/alloy/config.alloy";
constexpr const char* kResolverUnit = "/etc/systemd/system/fenlo-resolved.service";
constexpr const char* kStubResolvConf = "/run/systemd/resolve/stub-resolv.conf";
// The ledger has no entries for these. They are removed by path, in the steps for the TLS pairs,
// the identity and the configuration.
const std::vector<std::string> kOwnFiles = {
    "/etc/fenlo/tls/host.key",          "/etc/fenlo/tls/host.crt",          "/etc/fenlo/tls/client.key",
    "/etc/fenlo/tls/client.crt",        "/var/lib/fenlo/identity.json",     "/var/lib/fenlo/last-cycle.json",
    "/var/lib/fenlo/fenlo-root-ca.pem", "/var/lib/fenlo/fenlo-web-root-ca.pem",
};

class LeaveTest : public ::testing::Test {
 protected:
  LeaveTest() {
    // With this tool on the machine, the trust store's refresh is expected as
    // "update-ca-certificates --fresh".
    fake.runner.installed = {"update-ca-certificates"};
    // Commands go into the file journal, so one list shows the whole order.
    fake.runner.hook = [this](const sys::Context&, const sys::Command& cmd) {
      fake.files.journal.push_back("run " + sys::CommandLine(cmd));
      return systemd.Answer(cmd);
    };
  }

  // What enrolment and a cycle would leave, made through the ledger.
  void enrol() {
    fake.files.Add("/etc/fenlo/fenlo.yaml", kConfig);
    for (const std::string& path : kOwnFiles) fake.files.Add(path, "own");
    fake.files.Add(kAlloyConfig, "// the package's own\n", 0640);
    // A regular file at this point, so KeepBeforeLink keeps a copy of its contents and not a
    // link's target.
    fake.files.Add("/etc/resolv.conf", "nameserver 192.0.2.53\n");
    fake.files.AddDir("/usr/local/share/ca-certificates");
    fake.files.AddDir("/etc/systemd/system");
    const sys::Context ctx = sys::Context::Background();
    ledger::Ledger l(fake.host);
    // The order of the ledger calls from here on decides the order of the report: the anchor is
    // recorded first and so undone last, the alloy configuration is recorded last and so undone
    // first.
    ASSERT_TRUE(l.WriteFile(kAnchor, "anchor", {.kind = Kind::kAnchor}));
    ASSERT_TRUE(fake.files.MkdirAll("/etc/nebula"));
    ASSERT_TRUE(l.WriteFile("/etc/nebula/host.key", "mesh key", {.mode = 0600}));
    ASSERT_TRUE(l.WriteFile(kResolverUnit, "unit", {}));
    ASSERT_TRUE(l.KeepBeforeLink("/etc/resolv.conf", kStubResolvConf));
    ASSERT_TRUE(l.EnableUnit(ctx, "nebula-fenlo0.service", sys::Now::kYes));
    // Must come after KeepBeforeLink, which would otherwise find a link that leads there already
    // and record nothing.
    fake.files.AddLink("/etc/resolv.conf", kStubResolvConf);  // what the unit's start did
    // The change itself does nothing: only the entry is wanted, since leaving reports the package
    // and does not remove it.
    ASSERT_TRUE(l.Change(Entry::Of(Kind::kPackage, "alloy"), [] { return sys::Ok(); }));
    // Masked before the configuration is written, so undoing puts the package's file back before
    // it unmasks the unit.
    ASSERT_TRUE(l.MaskUnit(ctx, "alloy.service"));
    ASSERT_TRUE(l.WriteFile(kAlloyConfig, "// the fleet's\n", {}));
    // From here the journal holds only what leaving does.
    fake.files.journal.clear();
  }

  // Reads the target anew on each call, so a second call finds the configuration file gone and
  // takes the default folders.
  Report leave() {
    sys::Result<Target> target = TargetFor(fake.host, "/etc/fenlo/fenlo.yaml");
    EXPECT_TRUE(target) << target.error().text();
    return Leave(sys::Context::Background(), fake.host, *target);
  }

  static std::vector<std::string> lines(const Report& r) {
    std::vector<std::string> out;
    for (const Step& s : r.Steps) out.push_back(s.Name + ": " + s.Detail);
    return out;
  }

  // The pointer leads into r, which must outlive it. It is null when no step has the name, and the
  // first match when several do, as with "File".
  static const Step* find(const Report& r, const std::string& name) {
    for (const Step& s : r.Steps) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }

  testing::FakeHost fake;
  testing::FakeSystemd systemd;
};

// The record's steps stand between the daemon's and those for the agent's own files. The single
// EnableUnit call in enrol() gives two lines, stopped and disabled, because enabling and starting
// are recorded as separate entries.
TEST_F(LeaveTest, UndoesTheRecordNewestFirstPuttingOriginalsBackThenNothingTheSecondTime) {
  enrol();
  const Report first = leave();
  EXPECT_FALSE(first.Failed());
  EXPECT_EQ(lines(first), (std::vector<std::string>{
                              "Agent daemon: not running",
                              "File: put back the original /etc/alloy/config.alloy",
                              "Unit: unmasked alloy.service",
                              "Package: package alloy stays installed",
                              "Unit: stopped nebula-fenlo0.service",
                              "Unit: disabled nebula-fenlo0.service",
                              "Link: put back the original /etc/resolv.conf",
                              "File: removed /etc/systemd/system/fenlo-resolved.service",
                              "File: removed /etc/nebula/host.key",
                              "Trust anchor: removed " + std::string(kAnchor),
                              "Trust store: refreshed",
                              "TLS pairs: removed host.key, host.crt, client.key, client.crt",
                              "Identity: removed identity.json, last-cycle.json",
                              "Key staging: nothing to remove",
                              // The fake's lock leaves no file behind; a real one's goes too.
                              "Configuration: removed fenlo-root-ca.pem, fenlo-web-root-ca.pem, owned.json, "
                              "originals, fenlo.yaml",
                          }));
  // The package's configuration and the administrator's resolv.conf are back
  // as they were, mode included; the units are as before the agent came.
  EXPECT_EQ(fake.files.Find(kAlloyConfig)->data, "// the package's own\n");
  // This is the mode enrol() gave the package's file. It has to come from the entry's KeptMode,
  // since the kept copy itself is stored as 0600.
  EXPECT_EQ(fake.files.Find(kAlloyConfig)->mode, 0640U);
  EXPECT_EQ(fake.files.links.count("/etc/resolv.conf"), 0U);
  EXPECT_EQ(fake.files.Find("/etc/resolv.conf")->data, "nameserver 192.0.2.53\n");
  EXPECT_TRUE(systemd.enabled.empty() && systemd.active.empty() && systemd.masked.empty());
  const std::vector<std::string> journal = fake.files.journal;
  // Owed from before the anchor goes; the unit files' removal reloads systemd.
  const auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) - journal.begin(); };
  // A line that is absent gets the journal's length as its index, so the left-hand line of each
  // comparison must be present for it to pass.
  EXPECT_LT(at("replace /var/lib/fenlo/trust-refresh.owed 0644"), at("remove " + std::string(kAnchor)));
  EXPECT_LT(at("remove " + std::string(kAnchor)), at("run update-ca-certificates --fresh"));
  // Compared with the length alone: the reload must have happened, at whatever point.
  EXPECT_LT(at("run systemctl daemon-reload"), static_cast<long>(journal.size()));

  fake.files.journal.clear();
  // This run finds neither a configuration nor a record, so Leave skips adoption and has no
  // entries to undo; the one command left is the check of the daemon.
  const Report second = leave();
  EXPECT_FALSE(second.Failed());
  EXPECT_FALSE(second.Changed());
  EXPECT_EQ(testing::OutsideLedger(fake.files.journal),
            std::vector<std::string>{"run systemctl is-active --quiet fenlo-agentd.service"});
}

// enrol() keeps two originals. The copy of resolv.conf goes once the file is put back and the one
// of the alloy configuration stays, which is why a single file is left in the originals folder.
TEST_F(LeaveTest, AFileChangedSinceStaysWithItsOriginalKept) {
  enrol();
  // Neither new text has the digest that WriteFile recorded, so both files are left alone. That is
  // reported as kKept, which is not a failure, and the run still goes on to its end.
  fake.files.Add(kAlloyConfig, "// edited by the administrator\n");
  fake.files.Add("/etc/nebula/host.key", "someone else's key", 0600);
  const Report r = leave();
  EXPECT_FALSE(r.Failed());
  EXPECT_TRUE(r.Changed());
  const std::vector<std::string> got = lines(r);
  // Index 1 is the newest entry, after the daemon's step at 0. The text from " (" on is not
  // compared.
  EXPECT_EQ(got[1].substr(0, got[1].find(" (")),
            "File: /etc/alloy/config.alloy was changed since the agent wrote it; left in place");
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "File: /etc/nebula/host.key was changed since the agent wrote it; left in place"),
            got.end());
  EXPECT_EQ(fake.files.Find(kAlloyConfig)->data, "// edited by the administrator\n");
  EXPECT_EQ(fake.files.Find("/etc/nebula/host.key")->data, "someone else's key");
  // The package's original stays kept, and so does its folder.
  EXPECT_EQ(fake.files.List(ledger::OriginalsDir)->size(), 1U);
  // A file from the same record that nobody changed still goes.
  EXPECT_FALSE(fake.files.Exists(kResolverUnit));
}

// There is no configuration file here, so TargetFor succeeds with ConfigPresent false and Leave
// does not try to adopt the files below, although they lie at paths the agent uses.
TEST_F(LeaveTest, NothingIsTouchedOnAMachineThatNeverEnrolled) {
  for (const char* path : {"/etc/nebula/ca.crt", "/etc/nebula/host.key", "/etc/nebula/config.yml",
                           "/etc/alloy/config.alloy", "/usr/local/share/ca-certificates/fenlo-root-ca.crt"}) {
    fake.files.Add(path, "the user's");
  }
  const Report r = leave();
  EXPECT_FALSE(r.Failed());
  EXPECT_FALSE(r.Changed());
  // The whole journal is compared, so a journalled change to a file would fail the test as well.
  EXPECT_EQ(fake.files.journal, std::vector<std::string>{"run systemctl is-active --quiet fenlo-agentd.service"});
}

TEST_F(LeaveTest, AConfigurationThatDoesNotValidateStillGivesTheFolders) {
  enrol();
  // Decoding accepts this text although the role is not a valid one. tls_dir is absent, so
  // TargetFor fills in the default folder.
  fake.files.Add("/etc/fenlo/fenlo.yaml", "role: x\nstate_dir: /var/lib/fenlo\n");
  const Report r = leave();
  EXPECT_FALSE(r.Failed()) << ::testing::PrintToString(lines(r));
  EXPECT_FALSE(fake.files.Exists("/etc/fenlo/fenlo.yaml"));
  EXPECT_FALSE(fake.files.Exists("/etc/nebula/host.key"));

  // The first run removed the file, so it is put back, now with a sequence that never closes. That
  // is not YAML, and TargetFor returns the error: falling back to the default folders is only for
  // a file that does not exist.
  fake.files.Add("/etc/fenlo/fenlo.yaml", "role: [unclosed\n");
  sys::Result<Target> broken = TargetFor(fake.host, "/etc/fenlo/fenlo.yaml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("load config /etc/fenlo/fenlo.yaml: ")) << broken.error().text();
}

TEST_F(LeaveTest, AFailedUndoKeepsItsEntryTheRecordAndTheConfigurationForTheNextRun) {
  enrol();
  fake.runner.hook = [this](const sys::Context&, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
    // Only the disable fails. Stopping the same unit is a separate entry and goes through, so
    // exactly one entry, of kind kUnitEnabled, is left in the record.
    if (sys::CommandLine(cmd) == "systemctl disable nebula-fenlo0.service") {
      return testing::FakeRunner::Answer{"", testing::FakeRunner::ExitStatus(1)};
    }
    return systemd.Answer(cmd);
  };
  const Report r = leave();
  ASSERT_TRUE(r.Failed());
  // configurationStep finds the failed step in the report so far and reports kFailed itself,
  // without removing anything.
  EXPECT_EQ(find(r, "Configuration")->Result, Outcome::kFailed);
  EXPECT_TRUE(fake.files.Exists("/etc/fenlo/fenlo.yaml"));
  const std::vector<Entry> left = *ledger::Ledger(fake.host).Entries();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].kind, Kind::kUnitEnabled);
  EXPECT_FALSE(fake.files.Exists("/etc/nebula/host.key")) << "the other entries were still undone";

  // The command works again. The second run knows that the unit is still to be disabled only from
  // the entry the first run left in the record.
  fake.runner.hook = [this](const sys::Context&, const sys::Command& cmd) { return systemd.Answer(cmd); };
  const Report again = leave();
  EXPECT_FALSE(again.Failed());
  EXPECT_TRUE(systemd.enabled.empty());
  EXPECT_FALSE(fake.files.Exists("/etc/fenlo/fenlo.yaml"));
  EXPECT_FALSE(fake.files.Exists(ledger::RecordPath));
}

// A machine enrolled before the record: what the agent can prove it wrote
// goes, nothing else.
TEST_F(LeaveTest, AnEarlierEnrolmentIsAdoptedOnlyWhereItCanBeProven) {
  // The certificates are made while the test runs and CheckTrustAnchor is given this clock's time,
  // so the clock is set to the present.
  fake.clock.now = std::chrono::system_clock::now();
  const testing::PEMPair root = testing::NewCA("Fenlo Root CA");
  const testing::PEMPair other = testing::NewCA("Someone Else");
  // The files are placed directly and not through the ledger, so there is no record when Leave
  // starts.
  fake.files.Add("/etc/fenlo/fenlo.yaml", kConfig);
  fake.files.Add("/var/lib/fenlo/fenlo-root-ca.pem", root.certPEM);
  fake.files.Add("/var/lib/fenlo/fenlo-web-root-ca.pem", root.certPEM);
  // Made from the same certificate as the agent's stored copy, which is what ties this anchor to
  // the agent.
  fake.files.Add(kAnchor, *certs::CheckTrustAnchor(root.certPEM, fake.clock.now));
  // Not the copy's certificate: not provably the agent's.
  fake.files.Add("/usr/local/share/ca-certificates/fenlo-web-root-ca.crt", other.certPEM);
  // Generated text with the interface name from kConfig, so it can be recognised as the agent's.
  fake.files.Add(kResolverUnit, nebula::GenerateResolverUnit({"fenlo0", "100.64.0.1", "nebula-fenlo0.service", ""}));
  // A name the agent uses with someone else's text: the name alone proves nothing, so the file has
  // to stay.
  fake.files.Add("/etc/systemd/system/fenlo-alloy.service", "[Service]\nExecStart=/usr/local/bin/mine\n");
  fake.files.Add("/etc/nebula/config.yml", "pki:\ntun:\n");
  systemd.enabled = {"fenlo-resolved.service", "nebula-fenlo0.service"};
  systemd.active = {"nebula-fenlo0.service"};

  const Report r = leave();
  EXPECT_FALSE(r.Failed()) << ::testing::PrintToString(lines(r));
  EXPECT_FALSE(fake.files.Exists(kAnchor));
  EXPECT_FALSE(fake.files.Exists(kResolverUnit));
  EXPECT_FALSE(fake.files.Exists("/etc/nebula/config.yml"));
  EXPECT_TRUE(systemd.enabled.empty() && systemd.active.empty());
  EXPECT_TRUE(fake.files.Exists("/usr/local/share/ca-certificates/fenlo-web-root-ca.crt"));
  EXPECT_TRUE(fake.files.Exists("/etc/systemd/system/fenlo-alloy.service"));
}

}  // namespace
}  // namespace fenlo::leave
