/*
 * Runs the repository configuration on a fake machine and compares the report, the commands run,
 * the files changed and the ledger's record with exact expected text. Machine::configure builds a
 * new Configurer for each call, so one run affects the next only through the fake files, which
 * also hold the ledger. Single scenarios use the fixture's own Machine, while tables of failures
 * make a fresh one per case so that a scripted fault cannot leak. The order under test is key
 * before entry: on pacman import, then section; on apt keyring, list, a check of that list alone,
 * then the full update. The last tests leave Configurer out and exercise WriteAptSource and the
 * key download directly.
 */
#include "internal/repo/repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ledger/detail.h"
#include "internal/repo/detail.h"
#include "internal/pacmanconf/pacmanconf.h"
#include "internal/repo/pgpkey.h"
#include "internal/sys/text.h"
#include "tests/support/fakes.h"
#include "tests/support/pgpkeys.h"
#include "tests/support/provision_server.h"
#include "tests/support/tempdir.h"

namespace fenlo::repo {
namespace {

// Written out in full instead of being built from the module's constants, so a change to the
// installed text has to be made here too. The leading line feed belongs to the section: after a
// file that ends in a line feed it becomes the empty line before the comment.
const std::string kSection =
    "\n"
    "# Fenloarch \u2014 Fenlo fleet tools (managed by fenlo-agent; token-less, public read)\n"
    "[fenloarch]\n"
    "SigLevel = Required\n"
    "Server = https://pkg.fenlo.dev/api/packages/fenlo/arch/$repo/$arch\n";

TEST(SectionTest, TextAndEntryAreWhatConfigureAppends) {
  EXPECT_EQ(SectionText(), kSection);
  const ledger::Entry entry = SectionEntry();
  EXPECT_EQ(entry.kind, ledger::Kind::kSection);
  EXPECT_EQ(entry.Target, "/etc/pacman.conf");
  EXPECT_EQ(entry.Written, kSection);
}

TEST(RepoTest, SourceLineAndErrMsg) {
  EXPECT_EQ(DebianSourceLine(),
            "deb [signed-by=/etc/apt/keyrings/fenloarch.asc] https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm "
            "main\n");
  // With no output only the error's text remains, without parentheses. With output, the white
  // space at both ends is cut before it goes between the parentheses: "\n E: no network \n"
  // becomes "E: no network".
  const sys::Error err("exit status 100", sys::ErrExitStatus);
  EXPECT_EQ(detail::errMsg("", err), "exit status 100");
  EXPECT_EQ(detail::errMsg("\n E: no network \n", err), "exit status 100 (E: no network)");
}

using testing::kPGPKey;
using testing::kPGPKeyFingerprint;

// Part of the command text the runner is scripted with. If the staged name differed, the scripted
// failure of `pacman-key --add` would not match the command that is run, and the journal
// comparison would fail as well.
const std::string kStaged = "/var/lib/fenlo/repo-keys/fenloarch-1.key";

// A machine with fake files, programs and a registry that serves both keys.
struct Machine {
  // The source list directory exists from the start but the keyrings directory does not, which is
  // why the apt runs below expect a "mkdir /etc/apt/keyrings" in the journal.
  Machine() {
    fs_.AddDir("/etc/apt/sources.list.d");
    keys_[detail::ArchKeyURL()] = kPGPKey;
    keys_[detail::DebianKeyURL()] = kPGPKey;
    // Neither key is in pacman's keyring yet.
    for (const std::string& fingerprint : {kPGPKeyFingerprint, testing::kPGPSecondFingerprint}) {
      // A non-zero exit of --list-keys is how a key is seen to be absent, so by default an
      // imported key counts as new and is recorded. An error that is not an exit status is treated
      // differently: it stops the import, as one of the key failure cases shows.
      runner_.On("pacman-key --list-keys " + fingerprint, "", testing::FakeRunner::ExitStatus(2));
    }
  }

  // Without err the call is expected to succeed and a failure is reported here; with err the
  // status is only handed over and the test has to check it. A Status is true on success, so
  // ASSERT_FALSE(err) in the tests means that an error was returned. The report comes back in both
  // cases, because it is filled on failure too.
  Report configure(sys::Status* err = nullptr) {
    // The URL is noted before the lookup, so a download that ends in a 404 is counted in fetched_
    // as well. The hook also runs before the answer is given, which puts its changes between
    // Configure's first look at the machine and the moment the key is available.
    Configurer repo(fake_.host, [this](const sys::Context&, const std::string& url) -> sys::Result<std::string> {
      fetched_.push_back(url);
      if (duringFetch_) duringFetch_();
      auto it = keys_.find(url);
      if (it == keys_.end()) return sys::Error("fetch key from " + url + ": status 404");
      return it->second;
    });
    Report report;
    sys::Status st = repo.Configure(sys::Context::Background(), report);
    if (err != nullptr) {
      *err = st;
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    return report;
  }

  // No staged key file may outlive a call.
  void expectNoStagedKey() {
    // Looks at files only. The staging directory itself may remain after a call; it is made with
    // mode 0700 and the journal shows no removal of it.
    for (const auto& [path, file] : fs_.files) EXPECT_FALSE(path.starts_with(KeyStagingDir)) << path;
  }

  // The ledger's record: "kind target", with " begun" while unconfirmed.
  std::vector<std::string> recorded() {
    // Opens a ledger of its own on the same host, so it sees what was stored and not what a
    // Configurer holds in memory. The lines keep the order of the entries, which lets tests check
    // that the key was recorded before the section. If reading fails, the expectation reports it
    // and the list is empty.
    sys::Result<std::vector<ledger::Entry>> entries = ledger::Ledger(fake_.host).Entries();
    EXPECT_TRUE(entries) << entries.error().text();
    std::vector<std::string> lines;
    for (const ledger::Entry& e : entries.value_or(std::vector<ledger::Entry>{})) {
      lines.push_back(
          fmt::format("{} {}{}", ledger::detail::KindName(e.kind), e.Target, e.Pending.empty() ? "" : " begun"));
    }
    return lines;
  }
  // The journal without the ledger's own writes.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const std::string& line : fs_.journal) {
      // The ledger's directory is matched as a whole line, so "mkdir /var/lib/fenlo/repo-keys
      // 0700" is kept although it begins with the same text. Lines that mention the record file
      // are dropped wherever the path stands in them.
      if (line != "mkdir /var/lib/fenlo" && !sys::Contains(line, ledger::RecordPath)) out.push_back(line);
    }
    return out;
  }
  std::optional<ledger::Entry> recordedSection() {
    const std::vector<ledger::Entry> entries = ledger::Ledger(fake_.host).Entries().value_or(std::vector<ledger::Entry>{});
    for (const ledger::Entry& e : entries) {
      // Same does not compare the text written: the first pacman run records "\n" + kSection,
      // while SectionEntry holds kSection alone, and the entry is still found. An entry that is
      // only begun would be found too, so an empty result means that no trace of the section is
      // left in the record.
      if (e.Same(SectionEntry())) return e;
    }
    return std::nullopt;
  }

  // Has to be declared before the two references below, since members are initialised in
  // declaration order and the references bind to parts of it. A copy of a Machine would keep
  // references into the original, which is why the arrange functions take it by reference.
  testing::FakeHost fake_;
  testing::FakeFileSystem& fs_ = fake_.files;
  testing::FakeRunner& runner_ = fake_.runner;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> fetched_;
  // Stays set across calls of configure until a test clears it.
  std::function<void()> duringFetch_;
};

class ConfigureTest : public ::testing::Test, public Machine {};

// Limits apt to the fleet's list: sourcelist names that file, and "-" for sourceparts turns off
// the directory of further lists. List-Cleanup=0 keeps apt from deleting the index files of the
// sources left out of this run. With --error-on=any a failed download gives a non-zero exit, where
// apt would otherwise only warn and succeed.
constexpr const char* kSourceCheck =
    "apt-get update --error-on=any -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/fenloarch.list "
    "-o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0";

TEST_F(ConfigureTest, NeitherManagerSkips) {
  Report r = configure();
  EXPECT_TRUE(r.Skipped);
  EXPECT_EQ(r.Reason, "neither pacman nor apt-get found");
  // An empty journal covers the ledger as well: a skipped machine does not even get a record file.
  EXPECT_TRUE(fs_.journal.empty());
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(ConfigureTest, PacmanFirstRunImportsKeyThenAppendsSectionAndSecondRunDoesNothing) {
  runner_.installed = {"pacman", "apt-get"};  // both: pacman wins
  // The last line has no line feed, so the text appended is one character longer than kSection:
  // the first line feed ends "HoldPkg = pacman", the second, which is the section's own, makes the
  // empty line. Without the first, the comment would follow directly, with no empty line between.
  fs_.Add("/etc/pacman.conf", "[options]\nHoldPkg = pacman", 0640);  // its mode is kept
  Report r = configure();
  EXPECT_FALSE(r.Skipped);
  EXPECT_TRUE(r.BlockChanged);
  EXPECT_TRUE(r.KeyImported);
  EXPECT_FALSE(r.SourceAdded);
  EXPECT_EQ(r.Reason, "repo + signing key configured");
  EXPECT_EQ(fetched_, std::vector<std::string>{"https://pkg.fenlo.dev/api/packages/fenlo/arch/repository.key"});
  // The fingerprint comes from the downloaded bytes: no second reader of
  // the staged file.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{
                               "pacman-key --list-keys " + kPGPKeyFingerprint,
                               "pacman-key --add " + kStaged,
                               "pacman-key --lsign-key " + kPGPKeyFingerprint,
                           }));
  // Each change is recorded as begun before it is made, confirmed after.
  const std::string record = "replace /var/lib/fenlo/owned.json 0600";
  // Of the four ledger writes, the first two enclose the pacman-key --add and --lsign-key
  // commands, which do not show here because they are not file operations. The last two enclose
  // the replacement of pacman.conf. The staged key is removed in between, once the key is
  // confirmed and before the section is begun, so an error in the second half cannot leave it
  // behind.
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{
                             "mkdir /var/lib/fenlo/repo-keys 0700",
                             "create " + kStaged + " 0600",
                             record,
                             record,
                             "remove " + kStaged,
                             record,
                             "replace /etc/pacman.conf 0640",
                             record,
                         }));
  EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, "[options]\nHoldPkg = pacman\n" + kSection);
  expectNoStagedKey();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"key " + kPGPKeyFingerprint, "section /etc/pacman.conf"}));
  // The text appended, the line feed the last line lacked included.
  EXPECT_EQ(recordedSection()->Written, "\n" + kSection);
  // What Written holds depends on the kind of entry: the exact text for a section, a digest of the
  // content for a file, and for a key the word "pacman".
  EXPECT_EQ(ledger::Ledger(fake_.host).Entries()->front().Written, "pacman");

  // The logs are emptied so that what they hold afterwards comes from the second run alone. That
  // no key is fetched shows that the section is looked for before any download.
  runner_.calls.clear();
  fs_.journal.clear();
  fetched_.clear();
  Report again = configure();
  EXPECT_EQ(again.Reason, "already configured");
  EXPECT_FALSE(again.BlockChanged || again.KeyImported || again.SourceAdded || again.Skipped);
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_TRUE(fs_.journal.empty());
  EXPECT_TRUE(fetched_.empty());
}

// A key the administrator had in the keyring is signed but not recorded:
// it stays when the agent leaves.
TEST_F(ConfigureTest, PacmanRecordsOnlyAKeyThatWasNew) {
  runner_.installed = {"pacman"};
  fs_.Add("/etc/pacman.conf", "[options]\n");
  // Replaces the exit status 2 set by Machine's constructor, so the key counts as present before
  // the import. The same three commands still run, since a key in the keyring need not be signed
  // locally yet; only the ledger entry is left out.
  runner_.On("pacman-key --list-keys " + kPGPKeyFingerprint, "pub ed25519\n");
  (void)configure();
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{
                               "pacman-key --list-keys " + kPGPKeyFingerprint,
                               "pacman-key --add " + kStaged,
                               "pacman-key --lsign-key " + kPGPKeyFingerprint,
                           }));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"section /etc/pacman.conf"}));
}

// A key that cannot be trusted leaves pacman.conf untouched, so the machine
// keeps updating; the call fails, with the reason for the summary, and the
// next run tries again.
TEST_F(ConfigureTest, PacmanKeyFailuresLeaveTheConfigurationAsItWas) {
  // `why` is the part of the message after the common prefix "repo not added; key import failed:
  // ". `begun` is true just for the failures of --add and --lsign-key, which happen after the key
  // was recorded; the other cases stop earlier and must leave the ledger empty.
  struct Case {
    std::string name;
    std::function<void(Machine&)> arrange;
    std::string why;
    bool begun = false;  // the key recorded as begun: pacman-key ran
  } cases[] = {
      {"key answers 404", [](Machine& t) { t.keys_.erase(detail::ArchKeyURL()); },
       "fetch key from https://pkg.fenlo.dev/api/packages/fenlo/arch/repository.key: status 404"},
      {"key is an HTML page", [](Machine& t) { t.keys_[detail::ArchKeyURL()] = "<html>Bad Gateway</html>"; },
       "not an OpenPGP public key: the text does not start with an armoured public key block"},
      // Any key of a keyring may sign for the section: a second is refused.
      {"two primary keys in one block", [](Machine& t) { t.keys_[detail::ArchKeyURL()] = testing::kPGPTwoKeys; },
       "not a usable repository key: a second primary key in the block; a repository key is one key"},
      {"private directory not made",
       [](Machine& t) {
         t.fs_.Fail("mkdir", KeyStagingDir, sys::Error("private dir /var/lib/fenlo/repo-keys: owned by another user"));
       },
       "private dir /var/lib/fenlo/repo-keys: owned by another user"},
      {"staged file not created",
       [](Machine& t) { t.fs_.Fail("create", KeyStagingDir, sys::Error::FromErrno("open", "/k", ENOSPC)); },
       "open /k: No space left on device"},
      {"pacman-key --add fails",
       [](Machine& t) {
         // The output is trimmed before it enters the message: the two leading spaces and the line
         // feed are gone from the expected text.
         t.runner_.On("pacman-key --add " + kStaged, "  ==> ERROR: keyring not initialised\n",
                      testing::FakeRunner::ExitStatus(1));
       },
       "pacman-key --add: exit status 1 (==> ERROR: keyring not initialised)", true},
      {"pacman-key --lsign-key fails",
       [](Machine& t) {
         // The key has been added by now and only the signature is missing, so the section must
         // still not be written: with SigLevel = Required pacman needs a key it trusts. With no
         // output, this message keeps an empty pair of parentheses.
         t.runner_.On("pacman-key --lsign-key " + kPGPKeyFingerprint, "", testing::FakeRunner::ExitStatus(1));
       },
       "pacman-key --lsign-key: exit status 1 ()", true},
      {"pacman-key --list-keys does not start",
       [](Machine& t) {
         // A plain error instead of an exit status: the program did not run, so it is unknown
         // whether the key was there before. Counting it as new would record a key that may be the
         // administrator's, and leaving would then remove it. The import therefore stops before
         // anything is recorded or added.
         t.runner_.On("pacman-key --list-keys " + kPGPKeyFingerprint, "", sys::Error("fork/exec pacman-key: ENOMEM"));
       },
       "pacman-key --list-keys " + kPGPKeyFingerprint + ": fork/exec pacman-key: ENOMEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.runner_.installed = {"pacman"};
    t.fs_.Add("/etc/pacman.conf", "[options]\n");
    c.arrange(t);
    sys::Status err;
    Report r = t.configure(&err);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "repo not added; key import failed: " + c.why);
    // Reason repeats the whole error for a key failure. Failures to read or write pacman.conf
    // leave it empty, as PacmanConfigurationErrors checks.
    EXPECT_EQ(r.Reason, err.error().text());
    EXPECT_FALSE(r.BlockChanged || r.KeyImported);
    EXPECT_EQ(t.fs_.Find("/etc/pacman.conf")->data, "[options]\n");
    t.expectNoStagedKey();
    // A key pacman-key may have added before failing stays recorded as
    // begun, for leave to look for; nothing is confirmed.
    EXPECT_EQ(t.recorded(), c.begun ? std::vector<std::string>{"key " + kPGPKeyFingerprint + " begun"}
                                    : std::vector<std::string>{});

    // The next run tries again from the start.
    t.fetched_.clear();
    (void)t.configure(&err);
    // The fault is still in place, so the outcome of this second call is not checked, only that it
    // fetched the key again. An "already configured" answer would have ended the call with no
    // fetch.
    EXPECT_EQ(t.fetched_.size(), 1u);
  }
}

// The file is read, edited and replaced once the key is in place, through a
// symbolic link, and the section is looked for as pacman reads the file.
TEST_F(ConfigureTest, PacmanConfigurationIsEditedWithoutLosingAnything) {
  runner_.installed = {"pacman"};

  // Changed while the key was downloaded: the change stays.
  fs_.Add("/etc/pacman.conf", "[options]\n");
  // Replaces the file while the key is on its way. If Configure appended to the text it had read
  // before the download, the [core] section would be lost.
  duringFetch_ = [this] { fs_.Add("/etc/pacman.conf", "[options]\n[core]\nInclude = /etc/pacman.d/mirrorlist\n"); };
  // Include lines are followed when the section is looked for, and an included file that does not
  // exist is an error, so this one has to exist before the call.
  fs_.Add("/etc/pacman.d/mirrorlist", "Server = https://mirror/$repo/os/$arch\n");
  (void)configure();
  EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, "[options]\n[core]\nInclude = /etc/pacman.d/mirrorlist\n" + kSection);

  // Added meanwhile by someone else: not added twice.
  fs_.Add("/etc/pacman.conf", "[options]\n");
  // The key is imported before the file is read again, so this run reports KeyImported together
  // with "already configured". The header is recognised in spite of the comment behind it.
  duringFetch_ = [this] { fs_.Add("/etc/pacman.conf", "[options]\n[fenloarch] # by hand\n"); };
  Report r = configure();
  EXPECT_EQ(r.Reason, "already configured");
  EXPECT_TRUE(r.KeyImported);
  EXPECT_FALSE(r.BlockChanged);
  EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, "[options]\n[fenloarch] # by hand\n");
  // Otherwise the hook would add its own /etc/pacman.conf in the middle of the next scenario,
  // which needs that path to be a link.
  duringFetch_ = nullptr;

  // A link: its target is replaced, mode kept, and the link stays.
  fs_.files.erase("/etc/pacman.conf");
  fs_.Add("/etc/pacman/real.conf", "[options]\n", 0600);
  fs_.AddLink("/etc/pacman.conf", "/etc/pacman/real.conf");
  fs_.journal.clear();
  (void)configure();
  EXPECT_EQ(fs_.links.at("/etc/pacman.conf"), "/etc/pacman/real.conf");
  EXPECT_EQ(fs_.Find("/etc/pacman/real.conf")->data, "[options]\n" + kSection);
  // The raw journal ends with the ledger's confirmation of the section; changes() drops it, so the
  // last line is the replacement itself. It names the link's target, and the mode is the target's
  // 0600.
  EXPECT_EQ(changes().back(), "replace /etc/pacman/real.conf 0600");

  // Declared by hand with a comment, or in an included file: nothing done.
  fs_.links.clear();
  fs_.Add("/etc/pacman.d/fleet.conf", "[fenloarch]\nServer = https://mirror\n");
  // In the second text the section is found only by expanding the pattern, which matches
  // fleet.conf but not the mirrorlist beside it. In both cases the answer comes before a download,
  // and the file keeps its exact content.
  for (const std::string conf : {"[options]\n[fenloarch]   # added by hand\n",
                                 "[options]\nInclude = /etc/pacman.d/*.conf\n"}) {
    SCOPED_TRACE(conf);
    fs_.Add("/etc/pacman.conf", conf);
    fetched_.clear();
    r = configure();
    EXPECT_EQ(r.Reason, "already configured");
    EXPECT_TRUE(fetched_.empty());
    EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, conf);
  }
}

TEST_F(ConfigureTest, PacmanConfigurationErrors) {
  runner_.installed = {"pacman"};
  sys::Status err;
  Report r = configure(&err);
  ASSERT_FALSE(err);
  // The added "read ..." prefix does not hide the cause: the error still answers to ErrNotExist.
  EXPECT_EQ(err.error().text(), "read /etc/pacman.conf: open /etc/pacman.conf: No such file or directory");
  EXPECT_TRUE(err.error().Is(sys::ErrNotExist));
  EXPECT_EQ(r.Reason, "");

  // An unreadable included file fails the call because it might declare the section; appending
  // regardless could declare it twice. The message names the included file, not pacman.conf.
  fs_.Add("/etc/pacman.conf", "[options]\nInclude = /etc/pacman.d/gone\n");
  r = configure(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "read /etc/pacman.d/gone: open /etc/pacman.d/gone: No such file or directory");
  EXPECT_TRUE(fetched_.empty());

  fs_.Add("/etc/pacman.conf", "", 0600);
  // An empty pacman.conf is valid and simply lacks the section, so the run gets as far as the
  // replacement and fails there. The key stays imported and is reported so, while the file keeps
  // its old content.
  fs_.Fail("write", "/etc/pacman.conf", sys::Error::FromErrno("rename x", "y", EXDEV));
  r = configure(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "rename x y: Invalid cross-device link");
  EXPECT_EQ(r.Reason, "");
  EXPECT_TRUE(r.KeyImported);
  EXPECT_FALSE(r.BlockChanged);
  EXPECT_EQ(fs_.Find("/etc/pacman.conf")->data, "");
  EXPECT_FALSE(recordedSection());  // nothing was replaced, so nothing recorded
}

// The record holds the exact text appended, replacing a recorded section
// pacman no longer sees, so the section's owner takes out exactly that:
// the file, behind its link, is what it was before, mode and all.
TEST_F(ConfigureTest, RecordedSectionComesOutAgainToTheByte) {
  runner_.installed = {"pacman"};
  // Ends without a line feed on purpose. The one that Configure adds is part of the recorded text,
  // so removing the section has to take it away again for the file to match this string.
  const std::string original = "[options]\n# mine\n\nHoldPkg = pacman";
  fs_.Add("/etc/pacman.d/real.conf", original, 0600);
  fs_.AddLink("/etc/pacman.conf", "/etc/pacman.d/real.conf");
  // A record whose text is not in the file any more. It is dropped before the new section is
  // recorded, which is why just one section entry is expected below. Were it kept, the removal
  // would look for text that the file does not contain.
  ledger::Entry older = SectionEntry();
  older.Written = "\n[fenloarch]\nServer = https://old\n";
  ASSERT_TRUE(ledger::Ledger(fake_.host).Adopt(older));

  (void)configure();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"key " + kPGPKeyFingerprint, "section /etc/pacman.conf"}));
  sys::Result<ledger::Undone> undone = pacmanconf::RemoveSection(fake_.host, *recordedSection());
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_EQ(undone->outcome, ledger::Undone::Outcome::kDone);
  EXPECT_EQ(fs_.links.at("/etc/pacman.conf"), "/etc/pacman.d/real.conf");
  EXPECT_EQ(fs_.Find("/etc/pacman.d/real.conf")->data, original);
  EXPECT_EQ(fs_.Find("/etc/pacman.d/real.conf")->mode, 0600u);
}

TEST_F(ConfigureTest, AptFirstRunStoresKeyThenSourceAndSecondRunDoesNothing) {
  runner_.installed = {"apt-get"};
  Report r = configure();
  EXPECT_TRUE(r.SourceAdded);
  EXPECT_TRUE(r.KeyImported);
  EXPECT_FALSE(r.BlockChanged);
  EXPECT_EQ(r.Reason, "source + signing key configured");
  EXPECT_EQ(fetched_, std::vector<std::string>{"https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key"});
  // The keyring comes before the list because the list line names it in signed-by; a list without
  // its keyring would make apt reject the repository.
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "mkdir /etc/apt/keyrings",
                           "replace /etc/apt/keyrings/fenloarch.asc 0644",
                           "replace /etc/apt/sources.list.d/fenloarch.list 0644",
                       }));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"file /etc/apt/keyrings/fenloarch.asc",
                                                  "file /etc/apt/sources.list.d/fenloarch.list"}));
  EXPECT_EQ(fs_.Find(AptKeyringPath)->data, kPGPKey);
  EXPECT_EQ(fs_.Find(AptSourcePath)->data, DebianSourceLine());
  // Two updates run: first the one limited to the new list, which decides whether the source may
  // stay, then the ordinary one for the whole machine.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{kSourceCheck, "apt-get update"}));

  runner_.calls.clear();
  fs_.journal.clear();
  fetched_.clear();
  // The line anywhere in the file counts.
  fs_.Add(AptSourcePath, "# kept by hand\n" + DebianSourceLine());
  // The keyring from the first run is still there, and this answer depends on it too: the right
  // line with a missing or unusable keyring is configured again, as AptOutcomes shows.
  r = configure();
  EXPECT_EQ(r.Reason, "already configured");
  EXPECT_FALSE(r.SourceAdded || r.KeyImported || r.BlockChanged);
  EXPECT_TRUE(runner_.calls.empty() && fs_.journal.empty() && fetched_.empty());
}

TEST_F(ConfigureTest, InspectAgreesWithConfigureAndChangesNothing) {
  // `manager` labels the failure messages, and when empty it also says that Configure has nothing
  // to set up, so Inspect must still answer false afterwards. With both programs installed the
  // family is kArch, the same preference for pacman that Configure has.
  struct Case {
    std::set<std::string> installed;
    sys::DistroFamily family;
    std::string manager;
  } cases[] = {{{"pacman", "apt-get"}, sys::DistroFamily::kArch, "pacman"},
               {{"apt-get"}, sys::DistroFamily::kDebian, "apt"},
               {{}, sys::DistroFamily::kUnknown, ""}};
  for (const Case& c : cases) {
    testing::FakeHost host;
    host.runner.installed = c.installed;
    host.files.Add("/etc/pacman.conf", "[options]\n");
    host.files.AddDir("/etc/apt/sources.list.d");
    // No answer for --list-keys is scripted on this host, and the fake lets a command without a
    // script succeed, so the key counts as already present. That changes what is recorded but not
    // the result here, since the section alone decides the presence on pacman.
    Configurer repo(host.host, [](const sys::Context&, const std::string&) -> sys::Result<std::string> { return kPGPKey; });
    sys::Result<Configurer::Presence> before = repo.Inspect();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->family, c.family) << c.manager;
    EXPECT_FALSE(before->configured) << c.manager;
    EXPECT_TRUE(host.files.journal.empty() && host.runner.calls.empty()) << c.manager;

    Report report;
    sys::Status done = repo.Configure(sys::Context::Background(), report);
    ASSERT_TRUE(done) << c.manager << ": " << done.error().text();
    sys::Result<Configurer::Presence> after = repo.Inspect();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->configured, !c.manager.empty()) << c.manager;
  }
  // A keyring that holds no key is not in place, as Configure sees it.
  fs_.Add(AptSourcePath, DebianSourceLine());
  fs_.Add(AptKeyringPath, "<html>not a key</html>");
  runner_.installed = {"apt-get"};
  sys::Result<Configurer::Presence> broken = Configurer(fake_.host).Inspect();
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->configured);
}

TEST_F(ConfigureTest, AptOutcomes) {
  // Key failures put the same text in the report and the error. Failed writes give only an error
  // and leave the reason empty, and a failed full update gives only a reason, because the call
  // succeeds. The flags show how far the run got: when the list cannot be written, keyImported is
  // true and sourceAdded false.
  struct Case {
    std::string name;
    std::function<void(Machine&)> arrange;
    std::string reason;  // the report's
    std::string error;   // when an error
    bool keyImported, sourceAdded;
  } cases[] = {
      {"key answers 404: nothing written", [](Machine& t) { t.keys_.erase(detail::DebianKeyURL()); },
       "source not added; key download failed: fetch key from "
       "https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: status 404",
       "source not added; key download failed: fetch key from "
       "https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: status 404",
       false, false},
      {"key is a key behind padding: nothing written",
       [](Machine& t) { t.keys_[detail::DebianKeyURL()] = std::string(4096, ' ') + "x\n" + kPGPKey; },
       "source not added; key refused: not an OpenPGP public key: the text does not start with an armoured public "
       "key block",
       "source not added; key refused: not an OpenPGP public key: the text does not start with an armoured public "
       "key block",
       false, false},
      {"two primary keys: nothing written", [](Machine& t) { t.keys_[detail::DebianKeyURL()] = testing::kPGPTwoKeys; },
       "source not added; key refused: not a usable repository key: a second primary key in the block; a "
       "repository key is one key",
       "source not added; key refused: not a usable repository key: a second primary key in the block; a "
       "repository key is one key",
       false, false},
      {"update exits 100 with output",
       [](Machine& t) {
         // Matches the plain update only, not the check, whose command is longer. Trimming affects
         // the two ends of the output, so the line break and indentation inside it remain in the
         // reason.
         t.runner_.On("apt-get update", "Err:1 https://pkg.fenlo.dev\n  Could not resolve host\n",
                      testing::FakeRunner::ExitStatus(100));
       },
       "source added; apt-get update failed: exit status 100 (Err:1 https://pkg.fenlo.dev\n  Could not resolve host)",
       "", true, true},
      {"an old line is replaced", [](Machine& t) { t.fs_.Add(AptSourcePath, "deb http://old bookworm main\n"); },
       "source + signing key configured", "", true, true},
      {"a junk keyring is repaired",
       [](Machine& t) {
         // The right source line is already there, but the keyring makes the entry count as
         // missing. Both files are written again, so sourceAdded is true although the line itself
         // does not change.
         t.fs_.Add(AptSourcePath, DebianSourceLine());
         t.fs_.Add(AptKeyringPath, "<html>Bad Gateway</html>");
       },
       "source + signing key configured", "", true, true},
      {"a missing keyring is repaired", [](Machine& t) { t.fs_.Add(AptSourcePath, DebianSourceLine()); },
       "source + signing key configured", "", true, true},
      {"keyrings directory not created",
       [](Machine& t) {
         t.fs_.Fail("mkdir", AptKeyringDir, sys::Error::FromErrno("mkdir", AptKeyringDir, EROFS));
       },
       "", "write keyring: mkdir /etc/apt/keyrings: Read-only file system", false, false},
      {"keyring not written",
       [](Machine& t) {
         t.fs_.Fail("write", AptKeyringPath, sys::Error::FromErrno("open", "k.tmp", ENOSPC));
       },
       "", "write keyring: open k.tmp: No space left on device", false, false},
      {"source list not written",
       [](Machine& t) { t.fs_.Fail("write", AptSourcePath, sys::Error::FromErrno("open", "s.tmp", ENOSPC)); },
       "", "write sources.list: open s.tmp: No space left on device", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.runner_.installed = {"apt-get"};
    c.arrange(t);
    sys::Status err;
    Report r = t.configure(&err);
    if (c.error.empty()) {
      ASSERT_TRUE(err) << err.error().text();
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text(), c.error);
    }
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.KeyImported, c.keyImported);
    EXPECT_EQ(r.SourceAdded, c.sourceAdded);
    // The same flag is compared with the report and with the file, so the report cannot claim a
    // key that was not stored. It also shows that a keyring stays in place when writing the list
    // fails after it.
    const testing::FakeFileSystem::File* keyring = t.fs_.Find(AptKeyringPath);
    EXPECT_EQ(keyring != nullptr && keyring->data == kPGPKey, c.keyImported);
  }
}

// A source stays only when apt fetched a signed Release through it alone:
// a registry that fails leaves apt for the rest of the machine as it was,
// an earlier file of the same name put back. A failure of the machine's
// own update afterwards is another source's, and the report says so.
TEST_F(ConfigureTest, AptSourceStaysOnlyWhenItsRepositoryPassesApt) {
  runner_.installed = {"apt-get"};
  // An earlier list but no earlier keyring, so both ways of going back are covered: the list gets
  // its old content again, and the keyring, which did not exist, is removed.
  fs_.Add(AptSourcePath, "deb http://old bookworm main\n");
  runner_.On(kSourceCheck, "E: The repository 'https://pkg.fenlo.dev bookworm Release' does not have a Release file.\n",
             testing::FakeRunner::ExitStatus(100));
  sys::Status err;
  Report r = configure(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "source not added; the repository failed apt's check: apt-get update of "
            "/etc/apt/sources.list.d/fenloarch.list: exit status 100 (E: The repository "
            "'https://pkg.fenlo.dev bookworm Release' does not have a Release file.)");
  EXPECT_EQ(r.Reason, err.error().text());
  // Both files had been written when the check failed. The flags are false again because they
  // describe what is in place after the call, not what was tried.
  EXPECT_FALSE(r.SourceAdded || r.KeyImported || r.UpdateFailed);
  EXPECT_EQ(fs_.Find(AptSourcePath)->data, "deb http://old bookworm main\n");
  EXPECT_EQ(fs_.Find(AptKeyringPath), nullptr);
  EXPECT_TRUE(recorded().empty());
  // The full update is not run once the check has failed.
  EXPECT_EQ(runner_.calls, std::vector<std::string>{kSourceCheck});

  runner_.calls.clear();
  runner_.On(kSourceCheck, "");
  // Scripts the whole-machine update alone; the check now passes. The call below takes no err and
  // so expects success, with UpdateFailed as the sign that something else on the machine is wrong.
  runner_.On("apt-get update", "E: The repository 'http://other bookworm Release' does not have a Release file.\n",
             testing::FakeRunner::ExitStatus(100));
  r = configure();
  EXPECT_TRUE(r.SourceAdded && r.UpdateFailed);
  EXPECT_EQ(fs_.Find(AptSourcePath)->data, DebianSourceLine());
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{kSourceCheck, "apt-get update"}));
}

// A source written for another package's sake stays when the agent leaves;
// a file it replaced is kept, to be put back otherwise.
TEST(AptSourceTest, WrittenThroughTheLedger) {
  testing::FakeHost fake;
  fake.files.Add("/etc/apt/sources.list.d/vendor.list", "deb http://old stable main\n");
  ledger::Ledger ledger(fake.host);
  // The last value is stored as Stays in the ledger entries, here naming the package for whose
  // sake the source remains.
  const AptSource source{"/etc/apt/keyrings/vendor.asc", "/etc/apt/sources.list.d/vendor.list",
                         "deb http://new stable main\n", "with the package alloy"};
  AptWritten written;
  sys::Status st = WriteAptSource(ledger, source, "<html>", fake.clock.Now(), written);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotAKey));
  // The key is checked before the ledger is touched, so a refused key leaves no entry, not even
  // one that is only begun.
  EXPECT_TRUE(ledger.Entries()->empty());

  ASSERT_TRUE(WriteAptSource(ledger, source, kPGPKey, fake.clock.Now(), written));
  EXPECT_TRUE(written.Keyring && written.List);
  const std::vector<ledger::Entry> entries = *ledger.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Target, source.KeyringPath);
  EXPECT_EQ(entries[0].Written, ledger::Digest(kPGPKey));
  // No keyring existed at this path, so there is nothing to put back. The list did replace a file,
  // and its KeptCopy is the path of a file with the old content.
  EXPECT_TRUE(entries[0].KeptCopy.empty());
  EXPECT_EQ(entries[1].Target, source.ListPath);
  EXPECT_EQ(entries[1].Written, ledger::Digest(source.Line));
  EXPECT_EQ(fake.files.Find(entries[1].KeptCopy)->data, "deb http://old stable main\n");
  for (const ledger::Entry& e : entries) EXPECT_EQ(e.Stays, "with the package alloy") << e.Target;
  // Readable by everyone, because apt checks signatures as an unprivileged user and could not open
  // a keyring that only root may read.
  EXPECT_EQ(fake.files.Find(source.KeyringPath)->mode, 0644u);
}

class FetchKeyTest : public testing::TempDirTest {};

// An answer longer than the cap is refused, never cut to a key-sized
// prefix; one of exactly the cap is whole.
TEST_F(FetchKeyTest, StatusAndSizeLimit) {
  testing::ProvisionServer server;
  const std::string roots = path("roots.pem");
  sys::RealFileSystem fs;
  // The test server's certificate comes from its own authority, which the system's roots do not
  // contain, so the download is given this file in their place.
  ASSERT_TRUE(fs.WriteFile(roots, server.FleetCA().certPEM, 0644));
  testing::ServerResponse big, full;
  big.body = full.body = "k";
  // streamBytes sets the length of the whole body. The limit is 1048576 bytes: an answer of
  // exactly that size is accepted, one of 1048577 is refused.
  big.streamBytes = MaxKeyBytes + 1;
  full.streamBytes = MaxKeyBytes;
  server.Script("/big.key", big);
  server.Script("/full.key", full);
  server.Script("/small.key", testing::ServerResponse{200, kPGPKey, {}});
  server.Script("/gone.key", testing::ServerResponse{404, "not found", {}});
  const auto fetch = [&](const std::string& p) {
    return fetchKeyFromURL(sys::Context::Background(), server.URL() + p, roots);
  };

  EXPECT_EQ(*fetch("/small.key"), kPGPKey);
  sys::Result<std::string> whole = fetch("/full.key");
  ASSERT_TRUE(whole) << whole.error().text();
  // The body is no key at all and is still returned: the download checks status and length, and
  // whether the bytes are a usable key is decided later, by the code that stores or imports them.
  EXPECT_EQ(whole->size(), MaxKeyBytes);
  sys::Result<std::string> cut = fetch("/big.key");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "fetch key from " + server.URL() + "/big.key: the answer is longer than 1048576 bytes");
  sys::Result<std::string> gone = fetch("/gone.key");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "fetch key from " + server.URL() + "/gone.key: status 404");
}

}  // namespace
}  // namespace fenlo::repo
