/*
 * Drives the reconciler through whole passes against fakes and compares the exact commands, files,
 * report and error text. Machine bundles the fake host, a command hook that imitates package
 * managers and systemctl, a scripted key download and the Reconciler under test. A test arranges
 * files and answers, calls pass, then reads runner_.calls for the commands of that pass and
 * fs_.journal for file operations, which add up over passes until a test clears them.
 * TelemetryTest is itself a Machine for single scenarios, while the tables build a new one per row
 * so that no state carries over.
 */
#include "internal/telemetry/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/fleet/fleet.h"
#include "internal/sys/filesystem.h"
#include "tests/support/fakes.h"
#include "tests/support/pgpkeys.h"

namespace fenlo::telemetry {
namespace {

using Lines = std::vector<std::string>;
using config::TelemetryLevel;

const std::string kProm = "https://prom.mesh.fenlo.dev/api/v1/write";
const std::string kLoki = "https://loki.mesh.fenlo.dev/loki/api/v1/push";

TEST(RenderUnitTest, NineteenLines) {
  // Read from the source tree through the real filesystem, so the test needs FENLO_SOURCE_DIR to
  // point at it. The comparison is byte for byte: a change in renderUnit has to be made in the
  // testdata file too.
  sys::Result<std::string> want =
      sys::RealFileSystem().ReadFile(std::string(FENLO_SOURCE_DIR) + "/internal/telemetry/testdata/alloy.service");
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(renderUnit("/usr/bin/alloy", "/etc/alloy/config.alloy"), *want);
}

// A machine of fakes: a distribution, the package tools, systemctl.
struct Machine {
  Machine() {
    r_.Identity = {"lab-01", "server", "acme", "ops@acme.test"};
    // Below the default of full, so tests that care about container logs or the default level set
    // Level themselves.
    r_.Level = TelemetryLevel::kMetrics;
    r_.PromRemoteWriteURL = kProm;
    r_.LokiPushURL = kLoki;
    fs_.AddDir("/etc/systemd/system");
    fs_.AddDir("/etc/apt/sources.list.d");
    // Installing the package puts its program in place and records it in
    // the package database, as the real one does; the queries answer from
    // that record. A test may stop the pass when a command starts.
    runner_.hook = [this](const sys::Context&, const sys::Command& cmd) -> std::optional<testing::FakeRunner::Answer> {
      // Whole command lines are compared, so a changed flag or argument order no longer matches
      // here and falls through to systemd_.
      const std::string line = sys::CommandLine(cmd);
      // The stop arrives as the command starts, before its effect is recorded below; the install
      // itself still takes place, like a package manager that was already running.
      if (line == stopAt_) stop_.Cancel();
      if (line == "apt-get install -y alloy" || line == "dnf install -y alloy") install("/usr/bin/alloy");
      if (line == "pacman -S --needed --noconfirm grafana-alloy") install("/usr/bin/grafana-alloy");
      if (line == "dpkg-query -W -f=${db:Status-Abbrev} alloy" || line == "rpm -q alloy" ||
          line == "pacman -Q grafana-alloy") {
        // One answer serves the three package tools: success with dpkg's letters for an installed
        // package, or exit status 1 without output for a package that is not there.
        return packaged_ ? testing::FakeRunner::Answer{"ii ", sys::Ok()}
                         : testing::FakeRunner::Answer{"", testing::FakeRunner::ExitStatus(1)};
      }
      return systemd_.Answer(cmd);
    };
  }

  // Sets up both signs of an installed collector, the program file and the database record. Tests
  // that need them to disagree change one of them afterwards.
  void install(const std::string& program) {
    fs_.Add(program, "", 0755);
    packaged_ = true;
  }
  // Runs one pass and returns its report. The command list is cleared first, so assertions see
  // this pass alone. Without err a failed pass fails the test; with err the caller must check the
  // status itself. The context is stop_, so once it is cancelled later passes on the same Machine
  // run cancelled as well.
  Report pass(sys::Status* err = nullptr) {
    runner_.calls.clear();
    Report report;
    sys::Status st = r_.ReconcileOnce(stop_, report);
    if (err != nullptr) {
      *err = st;
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    return report;
  }

  void installed(const std::string& distro) {
    fs_.Add("/etc/os-release", "NAME=x\nID=" + distro + "\n");
    // Built from the ID alone, without ID_LIKE, so a derivative known just by its ID_LIKE would
    // not be matched to its family here. For "opensuse-leap" the family is unknown and the program
    // becomes /usr/bin/alloy.
    const sys::DistroFamily family = sys::FamilyOf(sys::OSRelease{distro, {}});
    install(alloyLayoutFor(family).binPath);
  }

  // The package database's record of the collector, installed by a test
  // or by a pass.
  bool packaged_ = false;
  // The pass's context, cancelled as a stop would when stopAt_ starts.
  sys::Context stop_ = sys::Context::Background().WithCancel();
  // Empty means no stop, as no command line is empty.
  std::string stopAt_;

  testing::FakeHost fake_;
  testing::FakeSystemd systemd_;
  // Shorthands into fake_, which therefore has to be declared before them.
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeRunner& runner_ = fake_.runner;
  // The vendor key's download: every URL asked for, and its answer.
  std::vector<std::string> fetched_;
  // A Result, so a test can swap in a failed download or a successful one with the wrong content.
  sys::Result<std::string> key_ = testing::kPGPKey;
  // Declared last because it keeps a reference to fake_.host. The fetcher reads key_ when called,
  // so a test may change the answer after construction. A Machine must stay where it was built:
  // this lambda and the runner's hook both hold its address.
  Reconciler r_{fake_.host, [this](const sys::Context&, const std::string& url) {
                  fetched_.push_back(url);
                  return key_;
                }};
};

// Inherits Machine so that a test body uses fs_, runner_ and pass directly.
class TelemetryTest : public ::testing::Test, public Machine {};

// The full path on a bare Debian machine: vendor source, package, unit, configuration and reload,
// followed by a pass that finds nothing to do.
TEST_F(TelemetryTest, FirstDebianPassThenInSync) {
  fs_.Add("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nID_LIKE=\"\"\n");
  // Takes the default from a throwaway Reconciler, since Machine has set another level on r_. A
  // null fetcher will do, as no pass is run on it.
  r_.Level = Reconciler(fake_.host, nullptr).Level;  // full unless told otherwise
  r_.ConfigPath = "";
  Report first = pass();
  EXPECT_EQ(first.Level, TelemetryLevel::kFull);
  EXPECT_EQ(first.ConfigPath, "/etc/alloy/config.alloy");
  EXPECT_TRUE(first.Changed);
  EXPECT_TRUE(first.Reloaded);
  EXPECT_EQ(first.Reason, "config updated");
  // One download in the whole pass, from the exact vendor URL.
  EXPECT_EQ(fetched_, Lines{"https://apt.grafana.com/gpg.key"});
  EXPECT_EQ(fs_.Find("/etc/apt/keyrings/grafana.asc")->data, testing::kPGPKey);
  // The order matters. The index is updated after the vendor source is written, or apt would not
  // know the package. The package's own unit is disabled and masked before fenlo-alloy comes up,
  // and daemon-reload precedes enable because systemd must read the new unit first.
  EXPECT_EQ(runner_.calls, (Lines{
                               "dpkg-query -W -f=${db:Status-Abbrev} alloy",
                               "apt-get update",
                               "apt-get install -y alloy",
                               "systemctl disable --now alloy.service",
                               "systemctl is-enabled alloy.service",
                               "systemctl mask alloy.service",
                               "systemctl daemon-reload",
                               "systemctl is-enabled --quiet fenlo-alloy",
                               "systemctl enable fenlo-alloy",
                               "systemctl reload-or-restart fenlo-alloy",
                           }));
  // The signed-by path has to name the keyring file checked above, as apt verifies this source
  // against that key.
  EXPECT_EQ(fs_.Find("/etc/apt/sources.list.d/grafana.list")->data,
            "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main\n");
  EXPECT_EQ(fs_.Find(UnitPath)->data, renderUnit("/usr/bin/alloy", "/etc/alloy/config.alloy"));
  EXPECT_NE(fs_.Find("/etc/alloy/config.alloy")->data.find("telemetry_level = \"full\""), std::string::npos);
  // The vendor list and both files are replaced whole, never written in place.
  for (const std::string& entry : fs_.journal) EXPECT_FALSE(entry.starts_with("write ")) << entry;

  // With the package recorded and both files matching, what remains are two questions, to the
  // package database and to systemctl, and no command that changes anything.
  Report second = pass();
  EXPECT_EQ(second.Reason, "in sync");
  EXPECT_FALSE(second.Changed || second.Reloaded);
  EXPECT_EQ(runner_.calls, (Lines{"dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl is-enabled --quiet fenlo-alloy"}));
}

TEST_F(TelemetryTest, HandEditedUnitIsRewrittenAndReloaded) {
  installed("debian");
  pass();
  // Puts foreign content in the unit file while the configuration stays right, so the unit alone
  // must bring about the reload.
  fs_.Add(UnitPath, "[Service]\nExecStart=/bin/false\n");
  Report r = pass();
  EXPECT_TRUE(r.Changed && r.Reloaded);
  // No enable command follows is-enabled: the first pass enabled the unit, and replacing its file
  // does not undo that.
  EXPECT_EQ(runner_.calls, (Lines{"dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl daemon-reload", "systemctl is-enabled --quiet fenlo-alloy",
                                  "systemctl reload-or-restart fenlo-alloy"}));
  EXPECT_EQ(fs_.Find(UnitPath)->data, renderUnit("/usr/bin/alloy", "/etc/alloy/config.alloy"));
}

// Shows which commands each distribution gets ahead of the unit's own. The Debian family runs
// apt-get update after adding the vendor source, Rocky and AlmaLinux install directly, and the
// Arch family ends after the install because there installPackage returns before the
// distribution's unit is disabled.
TEST_F(TelemetryTest, InstallByDistribution) {
  struct Case {
    std::string osRelease;
    Lines install;  // the commands before the unit's
    std::string error;
  } cases[] = {
      {"ID=\"rocky\"\n",
       {"rpm -q alloy", "dnf install -y alloy", "systemctl disable --now alloy.service", "systemctl is-enabled alloy.service", "systemctl mask alloy.service"},
       ""},
      {"ID='almalinux'\n",
       {"rpm -q alloy", "dnf install -y alloy", "systemctl disable --now alloy.service", "systemctl is-enabled alloy.service", "systemctl mask alloy.service"},
       ""},
      {"ID=arch\n", {"pacman -Q grafana-alloy", "pacman -S --needed --noconfirm grafana-alloy"}, ""},
      {"ID=manjaro\nID_LIKE=arch\n", {"pacman -Q grafana-alloy", "pacman -S --needed --noconfirm grafana-alloy"}, ""},
      // A derivative is driven like the family its ID_LIKE names.
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n",
       {"dpkg-query -W -f=${db:Status-Abbrev} alloy", "apt-get update", "apt-get install -y alloy", "systemctl disable --now alloy.service",
        "systemctl is-enabled alloy.service", "systemctl mask alloy.service"},
       ""},
      {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", {},
       "telemetry: installing alloy: telemetry: unsupported distro \"opensuse-leap\" (deliver alloy via the signed manifest)"},
      {"", {}, "telemetry: installing alloy: telemetry: unsupported distro \"\" (deliver alloy via the signed manifest)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osRelease);
    Machine t;
    // The row with the empty text leaves the file out altogether, which must read as an unknown
    // distribution with the ID "".
    if (!c.osRelease.empty()) t.fs_.Add("/etc/os-release", "NAME=x\n" + c.osRelease);
    sys::Status err;
    Report r = t.pass(&err);
    if (!c.error.empty()) {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text(), c.error);
      EXPECT_EQ(r.Reason, "alloy install failed");
      // The list is empty in both failing rows: for an unknown family not even a package query is
      // run.
      EXPECT_EQ(t.runner_.calls, c.install);
      continue;
    }
    ASSERT_TRUE(err) << err.error().text();
    Lines want = c.install;
    // The four commands that bring a new unit into effect are the same on every distribution in
    // the table, so they are added here and not repeated in the rows.
    want.insert(want.end(), {"systemctl daemon-reload", "systemctl is-enabled --quiet fenlo-alloy", "systemctl enable fenlo-alloy",
                             "systemctl reload-or-restart fenlo-alloy"});
    EXPECT_EQ(t.runner_.calls, want);
  }
}

TEST_F(TelemetryTest, ProgramPresentOnUnsupportedDistributionSkipsInstall) {
  // No package manager is known for this distribution, so the program file put in place here is
  // what lets the pass go on.
  installed("opensuse-leap");
  Report r = pass();
  EXPECT_EQ(r.Reason, "config updated");
  // Neither a package query nor an install comes before the unit's commands.
  EXPECT_EQ(runner_.calls.front(), "systemctl daemon-reload");
}

TEST_F(TelemetryTest, LevelOff) {
  r_.Identity = {};  // never rendered, so nothing else matters
  r_.PromRemoteWriteURL = "";
  r_.Level = TelemetryLevel::kOff;
  // A unit never written was never enabled: nothing is asked of systemd.
  EXPECT_EQ(pass().Reason, "telemetry off");
  EXPECT_TRUE(runner_.calls.empty());

  // The unit file's presence is what turnOff goes by, so adding the file is enough to make the
  // unit count as set up.
  fs_.Add(UnitPath, renderUnit("/usr/bin/alloy", DefaultConfigPath));
  Report r = pass();
  EXPECT_EQ(r.Reason, "telemetry off — alloy disabled");
  EXPECT_EQ(runner_.calls, Lines{"systemctl disable --now fenlo-alloy"});
  // Turning off removes and rewrites nothing: unit file and configuration stay for a later return
  // to another level.
  EXPECT_TRUE(fs_.journal.empty());

  // A collector left running is the pass's failure, not "off".
  runner_.On("systemctl disable --now fenlo-alloy", "", testing::FakeRunner::ExitStatus(1));
  sys::Status err;
  pass(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "telemetry: disable fenlo-alloy: exit status 1");

  // SkipSystemd is looked at before the unit file, so the result is "off" without a command,
  // although the unit exists and the failing answer for disable is still set.
  r_.SkipSystemd = true;
  EXPECT_EQ(pass().Reason, "off");
  EXPECT_TRUE(runner_.calls.empty());
}

// A reload that failed is owed: later passes try it first until it
// succeeds, even though the file on disk already matches.
TEST_F(TelemetryTest, FailedReloadIsRetriedInLaterPasses) {
  // With the package in place from the start, the command lists below hold no install steps.
  installed("debian");
  runner_.On("systemctl reload-or-restart fenlo-alloy", "", testing::FakeRunner::ExitStatus(1));
  sys::Status err;
  Report r = pass(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "telemetry: reloading alloy: exit status 1");
  EXPECT_EQ(r.Reason, "written; reload failed");
  EXPECT_TRUE(r.Changed);
  EXPECT_FALSE(r.Reloaded);

  // What a pass with a debt runs: daemon-reload and the reload come before the usual package query
  // and is-enabled. There is no second reload at the end, since neither file changed and the early
  // result is the one reported.
  const Lines owed{"systemctl daemon-reload", "systemctl reload-or-restart fenlo-alloy",
                   "dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl is-enabled --quiet fenlo-alloy"};
  r = pass(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Reason, "written; reload failed");
  // The second pass stops at no earlier step than the first: the owed reload fails at once, yet
  // package and unit are still checked before its error is returned.
  EXPECT_EQ(runner_.calls, owed);

  // Takes the failing answer away, so from here on the reload succeeds.
  runner_.answers.erase("systemctl reload-or-restart fenlo-alloy");
  r = pass();
  EXPECT_EQ(r.Reason, "config updated");
  EXPECT_TRUE(r.Changed && r.Reloaded);
  EXPECT_EQ(runner_.calls, owed);
  // Proves the debt was cleared: had flag or marker remained, this pass would reload once more.
  EXPECT_EQ(pass().Reason, "in sync");
  EXPECT_EQ(runner_.calls, (Lines{"dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl is-enabled --quiet fenlo-alloy"}));
}

// The owed reload outlives the reconciler that wrote the files (a worker
// killed before its reload, or one whose reload failed): it is recorded on
// disk before the unit or the configuration is replaced, and cleared only
// once a reload succeeded.
TEST_F(TelemetryTest, OwedReloadIsKeptOnDisk) {
  installed("debian");
  runner_.On("systemctl reload-or-restart fenlo-alloy", "", testing::FakeRunner::ExitStatus(1));
  sys::Status err;
  pass(&err);
  ASSERT_FALSE(err);
  // A reference to the live journal, so the positions below must be worked out before the journal
  // is cleared further down.
  const Lines& j = fs_.journal;
  // Gives an entry's position in the journal. An entry that is not there gives the journal's size,
  // so a missing marker fails both comparisons below.
  const auto at = [&j](const std::string& entry) { return std::find(j.begin(), j.end(), entry) - j.begin(); };
  const auto marker = at("replace /var/lib/fenlo/collector-reload.owed 0644");
  EXPECT_LT(marker, at(std::string("replace ") + UnitPath + " 0644"));
  EXPECT_LT(marker, at("replace /etc/alloy/config.alloy 0644"));
  ASSERT_TRUE(fs_.Exists(fleet::CollectorReloadOwedPath));

  runner_.answers.erase("systemctl reload-or-restart fenlo-alloy");
  runner_.calls.clear();
  fs_.journal.clear();
  // Its own flag starts out false, so the marker on disk is the one thing that can tell it of the
  // debt. It gets no key fetcher, which is fine while the package is installed.
  Reconciler next(fake_.host, nullptr);  // the next worker's, knowing nothing
  // The settings must render the same text as before, or the pass would rewrite the configuration
  // and the reload would prove nothing about the marker. LokiPushURL is not copied; the journal
  // check below shows that at this level the configuration is the same without it.
  next.Identity = r_.Identity;
  next.Level = r_.Level;
  next.PromRemoteWriteURL = r_.PromRemoteWriteURL;
  Report report;
  ASSERT_TRUE(next.ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.Reason, "config updated");
  EXPECT_TRUE(report.Reloaded);
  EXPECT_EQ(runner_.calls, (Lines{"systemctl daemon-reload", "systemctl reload-or-restart fenlo-alloy",
                                  "dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl is-enabled --quiet fenlo-alloy"}));
  // Removing the marker is the single file operation: both files already matched.
  EXPECT_EQ(fs_.journal, Lines{"remove /var/lib/fenlo/collector-reload.owed"});

  runner_.calls.clear();
  // The same reconciler again, to show that its flag was cleared along with the marker.
  ASSERT_TRUE(next.ReconcileOnce(sys::Context::Background(), report));
  EXPECT_EQ(report.Reason, "in sync");
  EXPECT_EQ(runner_.calls, (Lines{"dpkg-query -W -f=${db:Status-Abbrev} alloy", "systemctl is-enabled --quiet fenlo-alloy"}));
}

TEST_F(TelemetryTest, ContainerLogsOnlyAtFullWithTheSocket) {
  installed("debian");
  // The socket is there for both levels, so the level alone decides the outcome.
  fs_.Add(DockerSocketPath, "");
  for (TelemetryLevel level : {TelemetryLevel::kSystem, TelemetryLevel::kFull}) {
    SCOPED_TRACE(config::LevelName(level));
    r_.Level = level;
    pass();
    // Looks for the Docker discovery component in the written file; the second round's pass
    // replaces the configuration of the first.
    const bool containers = fs_.Find(DefaultConfigPath)->data.find("discovery.docker") != std::string::npos;
    EXPECT_EQ(containers, level == TelemetryLevel::kFull);
  }
}

// Breaks one step per row on a Debian machine with the collector installed, and expects the Reason
// of that step and the complete error text with its chain of prefixes. The render row shows
// "telemetry: " twice because ReconcileOnce adds its own prefix to the renderer's error.
TEST_F(TelemetryTest, Failures) {
  struct Case {
    std::string name;
    // Runs after the machine is set up and before the pass, so a row can override files, answers
    // or settings.
    std::function<void(Machine&)> arrange;
    std::string reason, error;
  } cases[] = {
      {"render", [](Machine& t) { t.r_.Identity.Host = ""; }, "render failed",
       "telemetry: telemetry: host is required"},
      {"unit", [](Machine& t) { t.fs_.Fail("write", UnitPath, sys::Error::FromErrno("open", "u.tmp", EROFS)); },
       "unit write failed", "telemetry: writing unit /etc/systemd/system/fenlo-alloy.service: open u.tmp: Read-only file system"},
      {"config",
       [](Machine& t) { t.fs_.Fail("mkdir", "/etc/alloy", sys::Error::FromErrno("mkdir", "/etc/alloy", ENOSPC)); },
       "write failed", "telemetry: writing config: mkdir /etc/alloy: No space left on device"},
      {"key download",
       [](Machine& t) {
         t.fs_.Add("/etc/os-release", "ID=ubuntu\n");
         t.key_ = sys::Error("fetch key from https://apt.grafana.com/gpg.key: status 404");
       },
       "alloy install failed",
       "telemetry: installing alloy: telemetry: download grafana gpg key: fetch key from "
       "https://apt.grafana.com/gpg.key: status 404"},
      {"key refused",
       [](Machine& t) {
         t.fs_.Add("/etc/os-release", "ID=ubuntu\n");
         // The download succeeds here but brings an HTML page, so the refusal comes from the check
         // of the content and not from the fetch.
         t.key_ = std::string("<html>Service Unavailable</html>");
       },
       "alloy install failed",
       "telemetry: installing alloy: telemetry: not an OpenPGP public key: the text does not start with an armoured "
       "public key block"},
      {"keyring write",
       [](Machine& t) {
         t.fs_.Add("/etc/os-release", "ID=ubuntu\n");
         // The failure is registered under the final path, while the error names a temporary file,
         // as a real atomic replace would.
         t.fs_.Fail("write", "/etc/apt/keyrings/grafana.asc", sys::Error::FromErrno("open", "k.tmp", ENOSPC));
       },
       "alloy install failed", "telemetry: installing alloy: telemetry: write keyring: open k.tmp: No space left on device"},
      // A new unit the service manager has not read, or one it will not
      // enable, is not in effect.
      {"daemon-reload", [](Machine& t) { t.runner_.On("systemctl daemon-reload", "", sys::Error("exit status 1")); },
       "daemon-reload failed", "telemetry: daemon-reload: exit status 1"},
      {"enable",
       [](Machine& t) {
         // The unit has to count as not enabled, since EnableUnit runs the enable command only
         // then.
         t.runner_.On("systemctl is-enabled --quiet fenlo-alloy", "", testing::FakeRunner::ExitStatus(1));
         t.runner_.On("systemctl enable fenlo-alloy", "", sys::Error("exit status 1"));
       },
       "enable failed", "telemetry: enabling fenlo-alloy: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.installed("debian");
    c.arrange(t);
    // Matches "key download", "key refused" and "keyring write". These rows need an uninstalled
    // package, because the vendor source is not looked at while the package is in place.
    if (c.name.starts_with("key")) {
      t.fs_.files.erase("/usr/bin/alloy");
      t.packaged_ = false;
    }
    sys::Status err;
    Report r = t.pass(&err);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), c.error);
    EXPECT_EQ(r.Reason, c.reason);
    // Holds for the daemon-reload and enable rows too, although their files are already written:
    // with systemd in use, Changed is set only once the reload step is reached.
    EXPECT_FALSE(r.Changed || r.Reloaded);
    if (c.name == "key refused") {
      // The key is checked before the first write, so neither keyring nor source list may appear.
      EXPECT_TRUE(t.fs_.journal.empty());
    }
  }
}

// A vendor list whose keyring holds no key (apt would call the repository
// unsigned) is set up again, keyring first.
TEST_F(TelemetryTest, BrokenVendorKeyringIsRepaired) {
  fs_.Add("/etc/os-release", "ID=debian\n");
  // The same text ensureGrafanaRepo builds, so the list itself is in order and the keyring is the
  // one thing wrong.
  const std::string line = "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main\n";
  // A web page saved as a key, and an empty file: in both cases the keyring exists but holds no
  // key.
  for (const char* broken : {"<html>moved</html>", ""}) {
    SCOPED_TRACE(broken);
    fs_.Add("/etc/apt/sources.list.d/grafana.list", line);
    fs_.Add("/etc/apt/keyrings/grafana.asc", broken);
    packaged_ = false;  // the vendor source is looked at on an install
    // Both rounds share one Machine and pass clears just the commands, so the downloads of the
    // first round are dropped by hand.
    fetched_.clear();
    (void)pass();
    EXPECT_EQ(fetched_, Lines{"https://apt.grafana.com/gpg.key"});
    EXPECT_EQ(fs_.Find("/etc/apt/keyrings/grafana.asc")->data, testing::kPGPKey);
  }
}

TEST_F(TelemetryTest, SkipSystemdWritesTheConfigurationOnly) {
  // There is no os-release and no package on this machine; with SkipSystemd neither is looked at.
  r_.SkipSystemd = true;
  r_.ConfigPath = "/srv/alloy/test.alloy";
  Report r = pass();
  EXPECT_EQ(r.Reason, "config updated");
  EXPECT_TRUE(r.Changed);
  EXPECT_FALSE(r.Reloaded);
  EXPECT_TRUE(runner_.calls.empty());
  // The missing parent directory is created, and no reload marker is written, since without
  // systemd no reload can be owed.
  EXPECT_EQ(testing::OutsideLedger(fs_.journal), (Lines{"mkdir /srv/alloy", "replace /srv/alloy/test.alloy 0644"}));
  EXPECT_EQ(pass().Reason, "in sync");
}

// Whether the collector is installed is the package database's answer, not
// the program's presence: a package cut short half way, its program in
// place, is reported and left for an administrator, never skipped.
TEST_F(TelemetryTest, PackageDatabaseDecidesTheInstall) {
  const struct {
    std::string name;
    std::string dpkgStatus;  // dpkg's status letters; "" when it knows no such package
    sys::Status query;
    Lines install;  // the commands up to the unit's
    std::string error;
  } cases[] = {
      {"installed", "ii ", sys::Ok(), {"dpkg-query -W -f=${db:Status-Abbrev} alloy"}, ""},
      {"half-configured", "iF ", sys::Ok(), {"dpkg-query -W -f=${db:Status-Abbrev} alloy"},
       "telemetry: installing alloy: package alloy is half-installed (dpkg status \"iF\"), see dpkg --audit"},
      {"unpacked only", "iU ", sys::Ok(), {"dpkg-query -W -f=${db:Status-Abbrev} alloy"},
       "telemetry: installing alloy: package alloy is half-installed (dpkg status \"iU\"), see dpkg --audit"},
      {"reinstall required", "iiR", sys::Ok(), {"dpkg-query -W -f=${db:Status-Abbrev} alloy"},
       "telemetry: installing alloy: package alloy is half-installed (dpkg status \"iiR\"), see dpkg --audit"},
      {"removed, its configuration kept", "rc ", sys::Ok(),
       {"dpkg-query -W -f=${db:Status-Abbrev} alloy", "apt-get install -y alloy", "systemctl disable --now alloy.service", "systemctl is-enabled alloy.service", "systemctl mask alloy.service"}, ""},
      {"unknown to dpkg", "", testing::FakeRunner::ExitStatus(1),
       {"dpkg-query -W -f=${db:Status-Abbrev} alloy", "apt-get install -y alloy", "systemctl disable --now alloy.service", "systemctl is-enabled alloy.service", "systemctl mask alloy.service"}, ""},
      {"dpkg-query failing", "", testing::FakeRunner::ExitStatus(2), {"dpkg-query -W -f=${db:Status-Abbrev} alloy"},
       "telemetry: installing alloy: asking dpkg-query about alloy: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.installed("debian");  // the program is there in every case
    // With list and keyring both in order, an install needs no key download and no apt-get update,
    // which is why the rows go straight from the query to the install.
    t.fs_.Add(GrafanaSourcePath, "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main\n");
    t.fs_.Add(GrafanaKeyPath, testing::kPGPKey);
    t.runner_.On("dpkg-query -W -f=${db:Status-Abbrev} alloy", c.dpkgStatus, c.query);
    // Systemctl loses its fake too, so only the commands ahead of the unit's are compared below.
    t.runner_.hook = nullptr;  // dpkg's answer is the table's
    sys::Status err;
    Report r = t.pass(&err);
    if (c.error.empty()) {
      ASSERT_TRUE(err) << err.error().text();
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text(), c.error);
      EXPECT_EQ(r.Reason, "alloy install failed");
    }
    // Cuts the calls to the length of the expected list, since successful rows go on with the
    // unit's commands. The min keeps the range valid when a pass made fewer calls than expected.
    const Lines first(t.runner_.calls.begin(), t.runner_.calls.begin() + std::min(t.runner_.calls.size(), c.install.size()));
    EXPECT_EQ(first, c.install);
  }
}

// A stop before the install begins keeps it from beginning; one that comes
// while the package manager runs cuts nothing short: the package manager
// and the steps that belong to the install run on, and the pass finishes.
TEST_F(TelemetryTest, AStopNeverCutsAPackageInstallShort) {
  fs_.Add("/etc/os-release", "ID=debian\n");
  fs_.Add(GrafanaSourcePath, "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main\n");
  // Cancelled before the pass begins, so the install must not start.
  stop_.Cancel();
  sys::Status err;
  Report before = pass(&err);
  ASSERT_FALSE(err);
  // The cancellation has to stay recognisable through the prefixes added on the way up.
  EXPECT_TRUE(err.error().Is(sys::ErrCanceled)) << err.error().text();
  EXPECT_EQ(before.Reason, "alloy install failed");
  for (const std::string& call : runner_.calls) EXPECT_FALSE(call.starts_with("apt-get")) << call;

  // A new Machine, because the context of the fixture stays cancelled.
  Machine during;
  during.fs_.Add("/etc/os-release", "ID=debian\n");
  during.fs_.Add(GrafanaSourcePath, "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main\n");
  // The vendor source is complete, so the first apt-get command is the install itself, the one at
  // which the stop is to arrive.
  during.fs_.Add(GrafanaKeyPath, testing::kPGPKey);
  during.stopAt_ = "apt-get install -y alloy";
  Report r = during.pass();  // the fake runner fails any command whose context has ended
  // Makes sure the stop did happen; without it the successful pass would prove nothing.
  EXPECT_TRUE(during.stop_.Done());
  EXPECT_EQ(r.Reason, "config updated");
  // The disable and mask steps and the unit's commands come after the stop, and all of them still
  // run.
  EXPECT_EQ(during.runner_.calls, (Lines{"dpkg-query -W -f=${db:Status-Abbrev} alloy", "apt-get install -y alloy", "systemctl disable --now alloy.service",
                                         "systemctl is-enabled alloy.service", "systemctl mask alloy.service",
                                         "systemctl daemon-reload", "systemctl is-enabled --quiet fenlo-alloy",
                                         "systemctl enable fenlo-alloy", "systemctl reload-or-restart fenlo-alloy"}));
}

}  // namespace
}  // namespace fenlo::telemetry
