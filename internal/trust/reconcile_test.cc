/*
 * Tests the reconciler at two levels. Scripted fills the operations with lambdas that log their
 * calls and return preset results, so the table tests can pin the report, the error text and the
 * order of calls for an outcome. NewTest lets New wire the operations over a fake host and checks
 * the files written, the commands run and the names looked up. Most presets are read when an
 * operation runs, but the configuration has to be complete before build(), because New takes its
 * values from it at once.
 */
#include "internal/trust/reconcile.h"

#include <gtest/gtest.h>

#include "internal/sys/text.h"
#include "internal/sys/cmderror.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::trust {
namespace {

// Two different certificates made once for the whole test program. Tests tell them apart by their
// text, so an anchor of kOld and an answer of kNew always count as a change.
const std::string kOld = testing::NewCA("Old Web Root").certPEM;
const std::string kNew = testing::NewCA("New Web Root").certPEM;

// A reconciler of scripted operations that records what was called.
struct Scripted {
  Reconciler r;
  std::vector<std::string> calls;
  std::vector<std::string> installed;
  std::vector<sys::Status> probes;  // answers in order; then failures

  // The lambdas capture this, so a Scripted must stay where it was built: the operations of a copy
  // would go on reading and logging in the first object. They read the result fields below when
  // called, which lets a test change those after construction.
  Scripted() {
    r.RefreshOwed = [this](const sys::Context&) {
      calls.push_back("owed refresh");
      return owedRefresh;
    };
    r.ProbeName = "mesh.fenlo.dev";
    r.FetchWebRoot = [this](const sys::Context&) -> sys::Result<std::string> {
      calls.push_back("fetch");
      return fetched;
    };
    r.CheckAnchor = [this](const std::string& answer) -> sys::Result<std::string> {
      calls.push_back("check");
      // The word "refuse" anywhere in the answer makes the check fail, so a case picks this path
      // through the fetched text alone.
      if (answer.find("refuse") != std::string::npos) return sys::Error("certs: anchor refused: no PEM block");
      // For example "\n" + kNew + "\n\n" comes out as the PEM text with one newline at its end,
      // which is the form the cases expect in installed.
      return std::string(sys::TrimSpace(answer)) + "\n";  // as the real check, one standard form
    };
    r.ReadAnchor = [this] {
      calls.push_back("read");
      return anchor;
    };
    r.InstallAnchor = [this](const sys::Context&, const std::string& pem) {
      calls.push_back("install");
      // Recorded before the result is returned, so an install that fails still shows which anchor
      // it was given.
      installed.push_back(pem);
      return installResult;
    };
    r.EnsureResolver = [this](const sys::Context&) {
      calls.push_back("ensure");
      return ensured;
    };
    r.ProbeDNS = [this](const sys::Context&) {
      calls.push_back("probe");
      // With nothing scripted the lookup fails, both before and after a repair. A case that sets
      // no probes therefore ends as a name that does not resolve.
      if (probes.empty()) return sys::Status(sys::Error("lookup mesh.fenlo.dev: Name or service not known"));
      sys::Status next = probes.front();
      probes.erase(probes.begin());
      return next;
    };
    r.RepairDNS = [this](const sys::Context&) {
      calls.push_back("repair");
      return repairResult;
    };
  }

  // The defaults describe a quiet machine: no refresh owed, the server and the disk holding the
  // same anchor, the unit current and the repair working. A case changes just the fields it is
  // about. The probe is the exception, as it fails until answers are scripted.
  sys::Result<bool> owedRefresh = false;
  sys::Result<std::string> fetched = kOld;
  sys::Result<std::string> anchor = kOld;
  sys::Status installResult = sys::Ok();
  sys::Result<bool> ensured = false;
  sys::Status repairResult = sys::Ok();
};

// Drives the web CA part alone through its endings. A failure is checked twice, since the same
// text appears as "error: ..." in the report and as "web-ca: ..." in the returned error.
TEST(WebCATest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(Scripted&)> arrange;
    bool changed;
    std::string reason;
    std::string error;  // "" for none
    // What InstallAnchor was handed, in order. It is empty when the part ended before the install,
    // and filled when the install itself failed.
    std::vector<std::string> installed;
  } cases[] = {
      {"equal after trimming", [](Scripted& s) { s.fetched = "\n" + kOld + "\n\n"; }, false, "in sync", "", {}},
      {"different: the checked anchor installed", [](Scripted& s) { s.fetched = "\n" + kNew + "\n\n"; }, true,
       "anchor installed/rotated", "", {kNew}},
      {"nothing installed yet", [](Scripted& s) { s.anchor = std::string(); }, true, "anchor installed/rotated", "",
       {kOld}},
      {"unreadable anchor counts as empty", [](Scripted& s) { s.anchor = sys::Error("open: Permission denied"); },
       true, "anchor installed/rotated", "", {kOld}},
      {"white space only", [](Scripted& s) { s.fetched = std::string(" \n\t\n"); }, false,
       "empty web root from server; kept existing anchor", "", {}},
      {"white space only and nothing installed",
       [](Scripted& s) {
         // A lone newline trims to nothing, so the answer counts as empty before CheckAnchor is
         // reached. With no installed anchor to fall back on, the part fails instead of keeping
         // what it has.
         s.fetched = std::string("\n");
         s.anchor = std::string();
       },
       false, "error: empty web root from server; no anchor installed",
       "web-ca: empty web root from server; no anchor installed", {}},
      {"fetch failed", [](Scripted& s) { s.fetched = sys::Error("provision: server error (500)"); }, false,
       "error: provision: server error (500)", "web-ca: provision: server error (500)", {}},
      {"refused by the check", [](Scripted& s) { s.fetched = std::string("refuse me"); }, false,
       "error: certs: anchor refused: no PEM block", "web-ca: certs: anchor refused: no PEM block", {}},
      {"install failed",
       [](Scripted& s) {
         // The answer has to differ from the kOld anchor, or the part would end in sync without
         // trying the install. WebCAChanged stays false because it is set only after InstallAnchor
         // succeeds.
         s.fetched = kNew;
         s.installResult = sys::Error("certs: writing trust anchor: open x.tmp: Read-only file system");
       },
       false, "error: certs: writing trust anchor: open x.tmp: Read-only file system",
       "web-ca: certs: writing trust anchor: open x.tmp: Read-only file system", {kNew}},
      {"owed refresh done, in sync", [](Scripted& s) { s.owedRefresh = true; }, false,
       "in sync; owed trust store refresh done", "", {}},
      {"owed refresh done, then a new anchor",
       [](Scripted& s) {
         // The reason does not mention the refresh here: having run one only chooses between the
         // two in-sync texts, and this case goes on to install.
         s.owedRefresh = true;
         s.fetched = kNew;
       },
       true, "anchor installed/rotated", "", {kNew}},
      {"owed refresh failed", [](Scripted& s) { s.owedRefresh = sys::Error("exit status 1"); }, false,
       "error: owed trust store refresh: exit status 1", "web-ca: owed trust store refresh: exit status 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    // Removing EnsureResolver switches the DNS part off, which the last two checks of the loop
    // confirm by its untouched report fields.
    s.r.EnsureResolver = nullptr;
    c.arrange(s);
    Report report;
    sys::Status err = s.r.ReconcileOnce(sys::Context::Background(), report);
    // A Status is true on success, so err holds an error only when it tests false.
    EXPECT_EQ(err ? "" : err.error().text(), c.error);
    EXPECT_TRUE(report.WebCAChecked);
    EXPECT_EQ(report.WebCAChanged, c.changed);
    EXPECT_EQ(report.WebCAReason, c.reason);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.calls.front(), "owed refresh") << "what is owed comes first";
    EXPECT_FALSE(report.DNSChecked);
    EXPECT_EQ(report.DNSReason, "");
  }
}

// Drives the DNS part alone. The list of calls matters as much as the report, because it also
// shows which steps were not taken, such as no probe after a failed ensure.
TEST(DNSTest, Outcomes) {
  const sys::Status failed = sys::Error("lookup mesh.fenlo.dev: Name or service not known");
  struct Case {
    std::string name;
    std::function<void(Scripted&)> arrange;
    // These are independent: changed tells whether the unit was rewritten, healthy whether the
    // name resolved by the end of the pass.
    bool changed, healthy;
    std::string reason;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"ensure failed", [](Scripted& s) { s.ensured = sys::Error("open /etc/systemd/system/x.tmp: Read-only"); },
       false, false, "resolver ensure failed", "dns: open /etc/systemd/system/x.tmp: Read-only", {"ensure"}},
      {"no systemd-resolved: no probe, no repair",
       [](Scripted& s) { s.ensured = sys::Error(nebula::ResolvedNotActive, nebula::ErrResolvedNotActive); }, false,
       false, "systemd-resolved not active", "dns: systemd-resolved not active", {"ensure"}},
      {"no probe", [](Scripted& s) { s.r.ProbeDNS = nullptr; }, false, false,
       "resolver ensured; no probe configured", "", {"ensure"}},
      {"resolved", [](Scripted& s) { s.probes = {sys::Ok()}; }, false, true, "resolved ok", "", {"ensure", "probe"}},
      {"unit rewritten, resolved",
       [](Scripted& s) {
         // A rewritten unit does not by itself lead to a repair. The first probe succeeds, so both
         // flags are true and the calls stop at "probe".
         s.ensured = true;
         s.probes = {sys::Ok()};
       },
       true, true, "resolved ok", "", {"ensure", "probe"}},
      {"repair failed", [](Scripted& s) { s.repairResult = sys::Error("exit status 5"); }, false, false,
       "probe failed; repair failed", "dns: exit status 5", {"ensure", "probe", "repair"}},
      {"repaired", [failed](Scripted& s) { s.probes = {failed, sys::Ok()}; }, false, true, "repaired", "",
       {"ensure", "probe", "repair", "probe"}},
      {"still not resolving", [](Scripted&) {}, false, false, "probe failed; mesh.fenlo.dev not resolving", "",
       {"ensure", "probe", "repair", "probe"}},
      {"no repair operation, another probe name",
       [](Scripted& s) {
         // Without a repair the first failed probe is also the last, and the pass still returns
         // success. The other name shows that the reason is built from ProbeName and not from a
         // fixed text.
         s.r.RepairDNS = nullptr;
         s.r.ProbeName = "probe.other.example";
       },
       false, false, "probe failed; probe.other.example not resolving", "", {"ensure", "probe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.r.FetchWebRoot = nullptr;
    c.arrange(s);
    Report report;
    sys::Status err = s.r.ReconcileOnce(sys::Context::Background(), report);
    EXPECT_EQ(err ? "" : err.error().text(), c.error);
    EXPECT_TRUE(report.DNSChecked);
    EXPECT_EQ(report.DNSResolverChanged, c.changed);
    EXPECT_EQ(report.DNSHealthy, c.healthy);
    EXPECT_EQ(report.DNSReason, c.reason);
    // Compares the whole sequence. A repaired pass is exactly ensure, probe, repair, probe, so a
    // second repair or a third probe would fail here.
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_FALSE(report.WebCAChecked);
  }
}

// Where the DNS part ended, as a value the stage can judge by; a probe cut
// short by a stop is no answer about the name, and nothing is repaired.
TEST(DNSTest, OutcomeAndAStopDuringTheProbe) {
  const sys::Status failed = sys::Error("lookup mesh.fenlo.dev: Name or service not known");
  // kFailed appears twice because two routes lead to it, a failed ensure and a failed repair.
  // kNotChecked is not in the table, since it is the value left when the DNS part is skipped.
  const std::pair<std::function<void(Scripted&)>, DNSOutcome> cases[] = {
      {[](Scripted& s) { s.ensured = sys::Error("x"); }, DNSOutcome::kFailed},
      {[](Scripted& s) { s.r.ProbeDNS = nullptr; }, DNSOutcome::kNoProbe},
      {[](Scripted& s) { s.probes = {sys::Ok()}; }, DNSOutcome::kResolved},
      {[failed](Scripted& s) { s.probes = {failed, sys::Ok()}; }, DNSOutcome::kRepaired},
      {[](Scripted&) {}, DNSOutcome::kNotResolving},
      {[](Scripted& s) { s.repairResult = sys::Error("exit status 5"); }, DNSOutcome::kFailed},
  };
  for (const auto& [arrange, want] : cases) {
    Scripted s;
    s.r.FetchWebRoot = nullptr;
    arrange(s);
    Report report;
    (void)s.r.ReconcileOnce(sys::Context::Background(), report);
    // The reason is printed on a mismatch because it tells which branch the pass took.
    EXPECT_EQ(report.DNS, want) << report.DNSReason;
  }

  Scripted s;
  s.r.FetchWebRoot = nullptr;
  // The pass runs under this very context and the probe below cancels it. The lookup thus fails
  // with the stop already visible to the reconciler, as when a daemon is stopped during a slow
  // lookup.
  const sys::Context ctx = sys::Context::Background().WithCancel();
  s.r.ProbeDNS = [&](const sys::Context&) {
    s.calls.push_back("probe");
    ctx.Cancel();
    return sys::Status(sys::Error("lookup mesh.fenlo.dev: cancelled"));
  };
  Report report;
  sys::Status err = s.r.ReconcileOnce(ctx, report);
  ASSERT_FALSE(err);
  // The cause survives the "dns" wrap and the join: Is finds the cancellation and not the lookup
  // error that the probe returned.
  EXPECT_TRUE(err.error().Is(sys::ErrCanceled)) << err.error().text();
  EXPECT_EQ(report.DNS, DNSOutcome::kFailed);
  EXPECT_EQ(report.DNSReason, "probe cut short by a stop");
  // The list ends at the first probe, because the stop is looked at before RepairDNS is called.
  // Otherwise a stopping daemon would still restart the unit.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"ensure", "probe"}));
}

// The DNS part runs although the web CA part has failed, and the joined text keeps the order in
// which the parts ran.
TEST(ReconcileOnceTest, BothFailuresJoinedWebCAFirst) {
  Scripted s;
  s.fetched = sys::Error("boom");
  s.ensured = sys::Error("bang");
  Report report;
  sys::Status err = s.r.ReconcileOnce(sys::Context::Background(), report);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "web-ca: boom\ndns: bang");
  // The two reasons differ in kind: the web CA reason carries the error's text, while the DNS
  // reason is a fixed phrase and leaves "bang" to the returned error.
  EXPECT_EQ(report.WebCAReason, "error: boom");
  EXPECT_EQ(report.DNSReason, "resolver ensure failed");
}

// The question whether systemd-resolved runs. In the expected command lists it stands ahead of the
// other systemctl calls, since nothing may be written or started when the answer is no.
const std::string kIsActive = "systemctl is-active --quiet systemd-resolved.service";

// The real operations of New over a fake host.
class NewTest : public ::testing::Test {
 protected:
  // Serves webRoot, read at the time of the call. The signing methods are here because the
  // interface has them; the operations New makes use only FetchWebRootCA.
  class fakeFetcher : public webRootFetcher {
   public:
    sys::Result<std::string> FetchWebRootCA(const sys::Context&) override { return webRoot; }
    sys::Result<provision::SignTLSResponse> SignTLSClient(const sys::Context&,
                                                          const provision::SignTLSClientRequest&) override {
      return sys::Error("not used");
    }
    sys::Result<provision::SignTLSResponse> SignTLSServer(const sys::Context&,
                                                          const provision::SignTLSServerRequest&) override {
      return sys::Error("not used");
    }
    std::string webRoot = kNew;
  };

  // A host on which the web CA part can succeed: both directories exist, the refresh command is
  // installed and systemd-resolved is active. No Nebula interface is set, so a test that wants the
  // DNS part has to name one.
  NewTest() {
    cfg_.StateDir = "/var/lib/fenlo";
    fake_.files.AddDir(cfg_.StateDir);
    fake_.files.AddDir("/usr/local/share/ca-certificates");
    fake_.runner.installed = {"update-ca-certificates"};
    fake_.clock.now = std::chrono::system_clock::now();  // the test CAs are valid from an hour ago
    systemd_.active = {"systemd-resolved.service"};
    // Commands are answered from systemd_ as it stands when they run, so a test can change the
    // active and enabled units after this constructor.
    fake_.runner.hook = [this](const sys::Context&, const sys::Command& cmd) { return systemd_.Answer(cmd); };
  }

  // Call it once cfg_ is complete: the copy's path, the unit parameters and the probe name are
  // fixed inside New, and a later change of cfg_ does not reach them. The reconciler refers to
  // fake_.host and so must not outlive the fixture.
  std::unique_ptr<Reconciler> build() {
    fake_.names.lookupHook = [this](const sys::Context&, const std::string& name) -> std::optional<sys::Status> {
      // Logged before the answer is chosen, so failed lookups are counted too.
      probed_.push_back(name);
      return resolves_.count(name) != 0 ? sys::Ok() : sys::Status(sys::Error("lookup " + name + ": not found"));
    };
    return New(cfg_, fetcher_, fake_.host);
  }

  config::Config cfg_;
  testing::FakeHost fake_;
  testing::FakeSystemd systemd_;
  std::shared_ptr<fakeFetcher> fetcher_ = std::make_shared<fakeFetcher>();
  std::vector<std::string> probed_;
  // The names that resolve. It starts empty, so lookups fail until a test adds one.
  std::set<std::string> resolves_;
};

TEST_F(NewTest, WebCAInstalledWithCopyAndNoDNSPartWithoutInterface) {
  std::unique_ptr<Reconciler> r = build();
  // New returns before it sets these three when no interface is configured, so the DNS part is
  // absent and not merely idle.
  EXPECT_FALSE(r->EnsureResolver || r->ProbeDNS || r->RepairDNS);
  Report report;
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.WebCAReason, "anchor installed/rotated");
  EXPECT_FALSE(report.DNSChecked);
  EXPECT_EQ(report.DNSReason, "");
  // The order is what counts. The owed mark is written before the anchor is replaced and removed
  // afterwards, so a pass broken off in between leaves the mark for the next one. The copy in the
  // state directory comes last, because it is written only after the system anchor's install has
  // succeeded.
  EXPECT_EQ(testing::OutsideLedger(fake_.files.journal), (std::vector<std::string>{
                                     "replace /var/lib/fenlo/trust-refresh.owed 0644",
                                     "replace /usr/local/share/ca-certificates/fenlo-web-root-ca.crt 0644",
                                     "remove /var/lib/fenlo/trust-refresh.owed",
                                     "replace /var/lib/fenlo/fenlo-web-root-ca.pem 0644",
                                 }));
  EXPECT_EQ(fake_.files.Find("/var/lib/fenlo/fenlo-web-root-ca.pem")->data, kNew);
  EXPECT_EQ(fake_.runner.calls, std::vector<std::string>{"update-ca-certificates"});

  // The next pass finds the anchor current and changes nothing.
  fake_.files.journal.clear();
  // Passes the same Report again, which also shows that the "installed/rotated" reason of the
  // first pass does not linger.
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.WebCAReason, "in sync");
  EXPECT_TRUE(fake_.files.journal.empty());
}

// A refresh that failed is run again by the next pass, though the anchor
// on disk is current by then.
TEST_F(NewTest, FailedRefreshRetriedByTheNextPass) {
  // Makes the refresh fail at a point where the anchor file has already been replaced.
  fake_.runner.On("update-ca-certificates", "", testing::FakeRunner::ExitStatus(1));
  std::unique_ptr<Reconciler> r = build();
  Report report;
  sys::Status err = r->ReconcileOnce(sys::Context::Background(), report);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "web-ca: exit status 1");
  // The new anchor stays on disk despite the error. A comparison alone would now say "in sync" and
  // the failed refresh would be forgotten, which is why the debt is recorded separately.
  EXPECT_EQ(fake_.files.Find("/usr/local/share/ca-certificates/fenlo-web-root-ca.crt")->data, kNew);

  fake_.runner.answers.erase("update-ca-certificates");
  fake_.runner.calls.clear();
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.WebCAReason, "in sync; owed trust store refresh done");
  // This single run is the owed one. The anchor on disk equals the answer, so the install that
  // would run the command again is not reached.
  EXPECT_EQ(fake_.runner.calls, std::vector<std::string>{"update-ca-certificates"});

  fake_.runner.calls.clear();
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.WebCAReason, "in sync");
  // The successful refresh has settled the debt, so a third pass runs no command.
  EXPECT_TRUE(fake_.runner.calls.empty());
}

TEST_F(NewTest, RefusedAnswerKeepsTheAnchorAndItsCopy) {
  // Both files start out as kOld, so a write to either would show up in the journal.
  fake_.files.Add("/usr/local/share/ca-certificates/fenlo-web-root-ca.crt", kOld);
  fake_.files.Add("/var/lib/fenlo/fenlo-web-root-ca.pem", kOld);
  // The first certificate alone would be accepted, as the other tests install it. Here it is the
  // second block in the same answer that gets it refused.
  fetcher_->webRoot = kNew + testing::NewCA("Unrelated CA").certPEM;
  std::unique_ptr<Reconciler> r = build();
  Report report;
  sys::Status err = r->ReconcileOnce(sys::Context::Background(), report);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "web-ca: certs: anchor refused: 2 PEM blocks, not exactly one certificate");
  EXPECT_EQ(report.WebCAReason, "error: certs: anchor refused: 2 PEM blocks, not exactly one certificate");
  EXPECT_FALSE(report.WebCAChanged);
  // The refusal comes from CheckAnchor, ahead of the comparison and the install, so no file is
  // touched and no refresh is run.
  EXPECT_TRUE(fake_.files.journal.empty());
  EXPECT_TRUE(fake_.runner.calls.empty());
}

TEST_F(NewTest, ResolverUnitWrittenOnceThenLeftAlone) {
  // Naming an interface is what makes New wire the DNS part.
  cfg_.NebulaIface = "nebula1";
  resolves_ = {"mesh.fenlo.dev"};
  std::unique_ptr<Reconciler> r = build();
  Report report;
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_TRUE(report.DNSResolverChanged);
  EXPECT_TRUE(report.DNSHealthy);
  EXPECT_EQ(report.DNSReason, "resolved ok");
  const testing::FakeFileSystem::File* unit = fake_.files.Find("/etc/systemd/system/fenlo-resolved.service");
  ASSERT_NE(unit, nullptr);
  // Only the interface is configured, so the address and the service name are the effective
  // defaults, the latter built from the interface: nebula1 gives nebula-nebula1.service. New
  // leaves the fourth value unset and the test spells out its default.
  EXPECT_EQ(unit->data, nebula::GenerateResolverUnit({"nebula1", "100.64.0.1", "nebula-nebula1.service", "~mesh.fenlo.dev"}));
  const std::string unitEnabled = "systemctl is-enabled --quiet fenlo-resolved.service";
  const std::string unitActive = "systemctl is-active --quiet fenlo-resolved.service";
  // The new unit file needs a daemon-reload before systemd is asked about it. The unit is neither
  // enabled nor active on this host, so the sequence ends in enable --now.
  EXPECT_EQ(fake_.runner.calls, (std::vector<std::string>{"update-ca-certificates", kIsActive,
                                                          "systemctl daemon-reload", unitEnabled, unitActive,
                                                          "systemctl enable --now fenlo-resolved.service"}));

  // Current, enabled and running: only asked.
  fake_.runner.calls.clear();
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_FALSE(report.DNSResolverChanged);
  // The unit text matches, so there is no daemon-reload, and the two questions are answered yes,
  // so nothing is started. The anchor is in sync as well, hence no update-ca-certificates.
  EXPECT_EQ(fake_.runner.calls, (std::vector<std::string>{kIsActive, unitEnabled, unitActive}));
  // One lookup for each of the two passes: the name resolves at once and no repair follows.
  EXPECT_EQ(probed_, (std::vector<std::string>{"mesh.fenlo.dev", "mesh.fenlo.dev"}));
}

TEST_F(NewTest, ConfiguredValuesProbeNameAndRepair) {
  // The values differ from the defaults used in the test before, so a configured value that was
  // ignored would show in the unit text or in the name looked up.
  cfg_.NebulaIface = "mesh0";
  cfg_.CoreDNSIP = "10.9.0.1";
  cfg_.NebulaService = "nebula.service";
  cfg_.Trust.DNSProbe = "probe.other.example";
  std::unique_ptr<Reconciler> r = build();
  // Already current, enabled and running: no change of the unit but the repair.
  systemd_.enabled = {"fenlo-resolved.service"};
  // Added to the set and not assigned: losing systemd-resolved from it would end the DNS part
  // before the probe.
  systemd_.active.insert("fenlo-resolved.service");
  // Has to equal what New generates from the configuration above. A difference would rewrite the
  // unit, and DNSResolverChanged would be true.
  fake_.files.Add("/etc/systemd/system/fenlo-resolved.service",
                  nebula::GenerateResolverUnit({"mesh0", "10.9.0.1", "nebula.service", "~mesh.fenlo.dev"}));
  // No name resolves in this test, so the first probe fails and the pass reaches the repair, where
  // this restart fails in turn.
  fake_.runner.On("systemctl restart fenlo-resolved.service", "",
                  sys::WithStderr(testing::FakeRunner::ExitStatus(5),
                                  "Failed to restart fenlo-resolved.service: Unit nebula.service not found.\n"));
  Report report;
  sys::Status err = r->ReconcileOnce(sys::Context::Background(), report);
  ASSERT_FALSE(err);
  // systemctl's own words reach the pass's error.
  EXPECT_EQ(err.error().text(),
            "dns: exit status 5 (Failed to restart fenlo-resolved.service: Unit nebula.service not found.)");
  EXPECT_FALSE(report.DNSResolverChanged);
  EXPECT_EQ(report.DNSReason, "probe failed; repair failed");
  EXPECT_EQ(report.WebCAReason, "anchor installed/rotated");
  // A failed repair ends the part, so there is no second lookup.
  EXPECT_EQ(probed_, std::vector<std::string>{"probe.other.example"});
  // The daemon-reload here belongs to the repair, not to the ensure step, which found the unit
  // current and only asked.
  EXPECT_EQ(fake_.runner.calls, (std::vector<std::string>{"update-ca-certificates", kIsActive,
                                                          "systemctl is-enabled --quiet fenlo-resolved.service",
                                                          "systemctl is-active --quiet fenlo-resolved.service",
                                                          "systemctl daemon-reload",
                                                          "systemctl restart fenlo-resolved.service"}));
}

// Without systemd-resolved nothing of the DNS part is written or run, an
// installed unit included; the web CA part goes on.
TEST_F(NewTest, NoSystemdResolvedLeavesDNSAlone) {
  cfg_.NebulaIface = "fenlo0";
  systemd_.active.clear();
  // Both rounds use one fake host, so the anchor installed in the first is already in place in the
  // second.
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "unit installed before" : "no unit");
    // Text that no set of parameters here would generate, so a rewrite of the unit would show in
    // the comparison below.
    const std::string old = "[Unit]\nDescription=older\n";
    if (installed) fake_.files.Add("/etc/systemd/system/fenlo-resolved.service", old);
    fake_.files.journal.clear();
    fake_.runner.calls.clear();
    std::unique_ptr<Reconciler> r = build();
    Report report;
    sys::Status err = r->ReconcileOnce(sys::Context::Background(), report);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "dns: systemd-resolved not active");
    EXPECT_EQ(report.DNSReason, "systemd-resolved not active");
    EXPECT_FALSE(report.DNSResolverChanged);
    EXPECT_TRUE(report.WebCAChecked);
    // The web CA part may still write its files, so only paths under /etc/systemd are ruled out.
    for (const std::string& change : fake_.files.journal) EXPECT_EQ(change.find("/etc/systemd"), std::string::npos) << change;
    const testing::FakeFileSystem::File* unit = fake_.files.Find("/etc/systemd/system/fenlo-resolved.service");
    if (installed) {
      ASSERT_NE(unit, nullptr);
      EXPECT_EQ(unit->data, old);
    } else {
      EXPECT_EQ(unit, nullptr);
    }
    // Checks membership and not an exact list, because the rounds differ: the first installs the
    // anchor and runs the refresh, the second finds it in sync.
    for (const std::string& call : fake_.runner.calls) {
      EXPECT_TRUE(call == kIsActive || call == "update-ca-certificates") << call;
    }
    // The failed ensure returns before the probe, so no name is looked up.
    EXPECT_TRUE(probed_.empty());
  }
}

// A unit for another Nebula service is replaced, and its enablement goes
// before the new one is made.
TEST_F(NewTest, ChangedNebulaServiceDropsTheOldEnablement) {
  cfg_.NebulaIface = "fenlo0";
  cfg_.NebulaService = "nebula@config.service";
  resolves_ = {"mesh.fenlo.dev"};
  fake_.files.Add("/etc/systemd/system/fenlo-resolved.service",
                  nebula::GenerateResolverUnit({"fenlo0", "100.64.0.1", "nebula-fenlo.service", "~mesh.fenlo.dev"}));
  systemd_.enabled = {"fenlo-resolved.service"};
  systemd_.active.insert("fenlo-resolved.service");
  std::unique_ptr<Reconciler> r = build();
  Report report;
  ASSERT_TRUE(r->ReconcileOnce(sys::Context::Background(), report));
  EXPECT_TRUE(report.DNSResolverChanged);
  EXPECT_EQ(fake_.files.Find("/etc/systemd/system/fenlo-resolved.service")->data,
            nebula::GenerateResolverUnit({"fenlo0", "100.64.0.1", "nebula@config.service", "~mesh.fenlo.dev"}));
  // Compared with a first write of the unit, a disable stands between the daemon-reload and the
  // two questions, so the old enablement is gone before enable --now makes the new one.
  EXPECT_EQ(fake_.runner.calls,
            (std::vector<std::string>{"update-ca-certificates", kIsActive, "systemctl daemon-reload",
                                      "systemctl disable fenlo-resolved.service",
                                      "systemctl is-enabled --quiet fenlo-resolved.service",
                                      "systemctl is-active --quiet fenlo-resolved.service",
                                      "systemctl enable --now fenlo-resolved.service"}));
}

}  // namespace
}  // namespace fenlo::trust
