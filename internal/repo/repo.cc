#include "internal/repo/repo.h"

#include "internal/repo/detail.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/fleet/fleet.h"
#include "internal/pacmanconf/pacmanconf.h"
#include "internal/repo/pgpkey.h"
#include "internal/sys/text.h"

namespace fenlo::repo {
namespace {

std::string registryURL(std::string_view path) {
  return fmt::format("https://{}/api/packages/fenlo/{}", fleet::PackageRegistryHost, path);
}

// "pacman-key --add: exit status 1 (output)": the program's own words
// explain most failures, so they travel with the error.
sys::Error programError(std::string_view what, const sys::ProcessOutput& out) {
  return sys::Error(fmt::format("{}: {} ({})", what, out.status.error().text(), sys::TrimSpace(out.output)));
}

// Nothing was configured: a failure, whose text is also the report's reason
// so that the command can show it in its summary.
sys::Status notAdded(Report& report, std::string what, sys::Error cause) {
  sys::Error err = sys::Error::Wrap(std::move(what), std::move(cause));
  report.Reason = err.text();
  return err;
}

// The copy of the pacman key that pacman-key reads, named in KeyStagingDir.
constexpr std::string_view kStagedKeyPattern = "fenloarch-*.key";

// The registry's URLs, all under PackageRegistryHost.
std::string archServerURL() { return registryURL("arch/$repo/$arch"); }  // pacman's $repo and $arch left literal
std::string debianRepoURL() { return registryURL("debian"); }

}  // namespace

std::string detail::ArchKeyURL() { return registryURL("arch/repository.key"); }
std::string detail::DebianKeyURL() { return registryURL("debian/repository.key"); }

// The dash is an EM DASH.
std::string SectionText() {
  return fmt::format(
      "\n"
      "# Fenloarch \u2014 Fenlo fleet tools (managed by fenlo-agent; token-less, public read)\n"
      "[{}]\n"
      "SigLevel = Required\n"
      "Server = {}\n",
      SectionName, archServerURL());
}

ledger::Entry SectionEntry() {
  ledger::Entry entry = ledger::Entry::Of(ledger::Kind::kSection, fleet::PacmanConfPath);
  entry.Written = SectionText();
  return entry;
}

std::string DebianSourceLine() {
  return fmt::format("deb [signed-by={}] {} bookworm main\n", AptKeyringPath, debianRepoURL());
}

AptSource DebianSource() { return {AptKeyringPath, AptSourcePath, DebianSourceLine(), ""}; }

std::string detail::errMsg(std::string_view output, const sys::Error& err) {
  const std::string_view trimmed = sys::TrimSpace(output);
  if (output.empty()) return err.text();
  return fmt::format("{} ({})", err.text(), trimmed);
}

Configurer::Configurer(const sys::Host& host, KeyFetcher fetchKey)
    : host_(host), fetchKey_(std::move(fetchKey)), ledger_(host) {
  if (!fetchKey_) {
    fetchKey_ = [](const sys::Context& ctx, const std::string& url) { return fetchKeyFromURL(ctx, url); };
  }
}

// Combined standard output and error, and the outcome: the program's own
// words explain most failures.
sys::ProcessOutput Configurer::runCommand(const sys::Context& ctx, const std::string& program,
                                          std::vector<std::string> args) {
  return host_.runner.Run(ctx, sys::Command{program, std::move(args)}, sys::Capture::kCombined);
}

sys::Status Configurer::Configure(const sys::Context& ctx, Report& report) {
  report = Report{};
  // Which tool is installed decides, not the distribution's name: a machine
  // is configured for the package manager it actually uses.
  if (host_.runner.LookPath("pacman")) return configureArch(ctx, report);
  if (host_.runner.LookPath("apt-get")) return configureDebianSource(ctx, report);
  report.Skipped = true;
  report.Reason = "neither pacman nor apt-get found";
  return sys::Ok();
}

sys::Result<Configurer::Presence> Configurer::Inspect() {
  if (host_.runner.LookPath("pacman")) return Presence{sys::DistroFamily::kArch, TRY(pacmanHasSection())};
  if (host_.runner.LookPath("apt-get")) {
    return Presence{sys::DistroFamily::kDebian, AptSourceInPlace(host_.files, DebianSource(), host_.clock.Now())};
  }
  return Presence{};
}

sys::Status Configurer::configureArch(const sys::Context& ctx, Report& report) {
  if (TRY(pacmanHasSection())) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  // Key first: with SigLevel = Required, a section whose key pacman does not
  // trust stops every database from synchronising.
  if (sys::Status imported = importKey(ctx); !imported) {
    return notAdded(report, "repo not added; key import failed", std::move(imported).error());
  }
  report.KeyImported = true;
  return appendSection(report);
}

sys::Result<bool> Configurer::pacmanHasSection() {
  return pacmanconf::Declares(host_.files, fleet::PacmanConfPath, SectionName);
}

// Read, edited and replaced in one short step once the key is in place, so
// what was changed in the file during the key's download and import is kept.
// The exact text appended is recorded first: it is what leave takes out.
sys::Status Configurer::appendSection(Report& report) {
  const std::string conf = TRY(pacmanconf::Read(host_.files, fleet::PacmanConfPath));
  if (TRY(pacmanconf::DeclaresSection(host_.files, fleet::PacmanConfPath, conf, SectionName))) {
    report.Reason = "already configured";  // someone added it meanwhile
    return sys::Ok();
  }
  const std::string addition = pacmanconf::Addition(conf, SectionText());
  TRY(forgetOtherSection(addition));
  ledger::Entry entry = SectionEntry();
  entry.Written = addition;
  // A replacement that failed changed nothing: the entry goes again.
  TRY(ledger_.Change(
      entry, [&] { return pacmanconf::Append(host_.files, fleet::PacmanConfPath, conf, addition); },
      ledger::Ledger::OnFailure::kForget));
  report.BlockChanged = true;
  report.Reason = "repo + signing key configured";
  return sys::Ok();
}

// A recorded section that pacman no longer sees (taken out or commented out
// by hand, or added by an earlier version with other text) is not in the
// file as recorded, so removing it would find nothing; the record keeps one
// section per file, the one about to be added.
sys::Status Configurer::forgetOtherSection(std::string_view addition) {
  const ledger::Entry like = SectionEntry();
  for (const ledger::Entry& entry : TRY(ledger_.Entries())) {
    if (entry.Same(like) && entry.Written != addition) return ledger_.Forget(entry);
  }
  return sys::Ok();
}

// The fingerprints come from the bytes in memory and the copy pacman-key
// reads sits in a directory only root can enter, so what is signed is what
// was downloaded.
sys::Status Configurer::importKey(const sys::Context& ctx) {
  const std::string key = TRY(fetchKey_(ctx, detail::ArchKeyURL()));
  const std::vector<std::string> fingerprints = {TRY(KeyFingerprint(key, host_.clock.Now()))};
  TRY(host_.files.MakePrivateDir(KeyStagingDir));
  const std::string path = TRY(host_.files.CreateTemp(KeyStagingDir, kStagedKeyPattern, key, 0600));
  sys::Status imported = [&]() -> sys::Status {
    const std::vector<std::string> added = TRY(newKeys(ctx, fingerprints));
    return recordKeys(added, [&] { return addAndSignKey(ctx, path, fingerprints); });
  }();
  (void)host_.files.Remove(path);  // best effort: nothing secret, and the name is unpredictable
  return imported;
}

// A key the administrator had in the keyring is theirs, and leave must not
// delete it; pacman-key exits non-zero for a key it does not hold. Any other
// failure (a stop, no pacman-key) says nothing about the keyring.
sys::Result<std::vector<std::string>> Configurer::newKeys(const sys::Context& ctx,
                                                          const std::vector<std::string>& fingerprints) {
  const std::vector<ledger::Entry> recorded = TRY(ledger_.Entries());
  std::vector<std::string> added;
  for (const std::string& fingerprint : fingerprints) {
    const ledger::Entry entry = ledger::Entry::Of(ledger::Kind::kKey, fingerprint);
    if (std::ranges::any_of(recorded, [&](const ledger::Entry& e) { return e.Same(entry); })) {
      added.push_back(fingerprint);
      continue;
    }
    sys::Status listed = host_.runner.RunQuiet(ctx, "pacman-key", {"--list-keys", fingerprint});
    if (listed) continue;
    if (!listed.error().Is(sys::ErrExitStatus)) {
      return sys::Error::Wrap("pacman-key --list-keys " + fingerprint, std::move(listed).error());
    }
    added.push_back(fingerprint);
  }
  return added;
}

// Left begun when the import fails: pacman-key may have added a key before
// it failed, and undoing a key looks whether it is there.
sys::Status Configurer::recordKeys(std::span<const std::string> fingerprints, const std::function<sys::Status()>& add) {
  if (fingerprints.empty()) return add();
  ledger::Entry entry = ledger::Entry::Of(ledger::Kind::kKey, fingerprints.front());
  entry.Written = "pacman";
  return ledger_.Change(entry, [&] { return recordKeys(fingerprints.subspan(1), add); });
}

sys::Status Configurer::addAndSignKey(const sys::Context& ctx, const std::string& keyPath,
                                      const std::vector<std::string>& fingerprints) {
  if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--add", keyPath}); !out.status) {
    return programError("pacman-key --add", out);
  }
  for (const std::string& fingerprint : fingerprints) {
    if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--lsign-key", fingerprint}); !out.status) {
      return programError("pacman-key --lsign-key", out);
    }
  }
  return sys::Ok();
}

sys::Status Configurer::configureDebianSource(const sys::Context& ctx, Report& report) {
  const AptSource source = DebianSource();
  if (AptSourceInPlace(host_.files, source, host_.clock.Now())) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  sys::Result<std::string> key = fetchKey_(ctx, detail::DebianKeyURL());
  if (!key) return notAdded(report, "source not added; key download failed", std::move(key).error());
  AptWritten written;
  sys::Status st = WriteAptSource(ledger_, source, *key, host_.clock.Now(), written);
  report.KeyImported = written.Keyring;
  report.SourceAdded = written.List;
  if (!st && st.error().Is(ErrNotAKey)) return notAdded(report, "source not added; key refused", std::move(st).error());
  TRY(std::move(st));
  if (sys::Status checked = checkDebianSource(ctx); !checked) {
    TRY(withdraw(ctx, {source.ListPath, source.KeyringPath}));
    report.SourceAdded = report.KeyImported = false;
    return notAdded(report, "source not added; the repository failed apt's check", std::move(checked).error());
  }
  if (sys::ProcessOutput out = runCommand(ctx, "apt-get", {"update"}); !out.status) {
    // The fleet's source passed its check, so the failure is another
    // source's; the call succeeds, but the stage has not reached its goal.
    report.UpdateFailed = true;
    report.Reason = "source added; apt-get update failed: " + detail::errMsg(out.output, out.status.error());
    return sys::Ok();
  }
  report.Reason = "source + signing key configured";
  return sys::Ok();
}

// apt-get update over the fleet's list alone, every failure an error (a
// repository that cannot be reached is only a warning to a plain update):
// a source that stays must give a Release signed by the stored key, else
// every later apt-get update on the machine fails. The other sources' lists
// are neither fetched nor cleaned up.
sys::Status Configurer::checkDebianSource(const sys::Context& ctx) {
  sys::ProcessOutput out = runCommand(ctx, "apt-get",
                                      {"update", "--error-on=any", "-o", std::string("Dir::Etc::sourcelist=") + AptSourcePath,
                                       "-o", "Dir::Etc::sourceparts=-", "-o", "APT::Get::List-Cleanup=0"});
  if (out.status) return sys::Ok();
  return sys::Error(
      fmt::format("apt-get update of {}: {}", AptSourcePath, detail::errMsg(out.output, out.status.error())));
}

// Takes back the files just written for apt, each as the ledger recorded
// it (an original there before is put back).
sys::Status Configurer::withdraw(const sys::Context& ctx, std::initializer_list<std::string> paths) {
  for (const ledger::Entry& entry : TRY(ledger_.Entries())) {
    if (entry.kind != ledger::Kind::kFile || std::find(paths.begin(), paths.end(), entry.Target) == paths.end()) continue;
    TRY(ledger_.Undo(ctx.WithoutCancel(), entry));  // begun, so made whole
    TRY(ledger_.Forget(entry));
  }
  return sys::Ok();
}

}  // namespace fenlo::repo
