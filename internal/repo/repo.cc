#include "internal/repo/repo.h"

#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/repo/pacmanconf.h"
#include "internal/repo/pgpkey.h"
#include "internal/sys/text.h"

namespace fenlo::repo {
namespace {

// The section's lines, the empty one first; the dash is an EM DASH.
std::string sectionText() {
  return fmt::format(
      "\n"
      "# Fenloarch \u2014 Fenlo fleet tools (managed by fenlo-agent; token-less, public read)\n"
      "[{}]\n"
      "SigLevel = Required\n"
      "Server = {}\n",
      SectionName, ArchServerURL());
}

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

}  // namespace

std::string ArchServerURL() { return registryURL("arch/$repo/$arch"); }
std::string ArchKeyURL() { return registryURL("arch/repository.key"); }
std::string DebianRepoURL() { return registryURL("debian"); }
std::string DebianKeyURL() { return registryURL("debian/repository.key"); }

std::pair<std::string, bool> EnsureBlock(std::string_view conf) {
  std::string text(conf);
  if (hasSection(text, SectionName)) return {std::move(text), false};
  if (!text.empty() && text.back() != '\n') text += '\n';
  return {text + sectionText(), true};
}

std::pair<std::string, bool> RemoveBlock(std::string_view conf) {
  std::vector<std::string_view> lines = sys::Split(conf, '\n');
  const std::string header = fmt::format("[{}]", SectionName);
  size_t start = 0;
  while (start < lines.size() && meaningful(lines[start]) != header) ++start;
  if (start == lines.size()) return {std::string(conf), false};
  size_t end = start + 1;
  // The piece after the last line feed stays, so the text keeps its ending.
  const size_t last = lines.back().empty() ? lines.size() - 1 : lines.size();
  while (end < last && !meaningful(lines[end]).starts_with('[')) ++end;
  if (start > 0 && sys::TrimSpace(lines[start - 1]).starts_with("# Fenloarch")) --start;
  if (start > 0 && sys::TrimSpace(lines[start - 1]).empty()) --start;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
  return {fmt::format("{}", fmt::join(lines, "\n")), true};
}

std::string DebianSourceLine() {
  return fmt::format("deb [signed-by={}] {} bookworm main\n", AptKeyringPath, DebianRepoURL());
}

AptSource debianSource() { return {AptKeyringPath, AptSourcePath, DebianSourceLine()}; }

std::string errMsg(std::string_view output, const sys::Error& err) {
  const std::string_view trimmed = sys::TrimSpace(output);
  if (output.empty()) return err.text();
  return fmt::format("{} ({})", err.text(), trimmed);
}

Configurer::Configurer(const sys::Host& host, KeyFetcher fetchKey) : host_(host), fetchKey_(std::move(fetchKey)) {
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
  if (host_.runner.LookPath("pacman")) return Presence{"pacman", TRY(pacmanHasSection())};
  if (host_.runner.LookPath("apt-get")) return Presence{"apt", AptSourceInPlace(host_.files, debianSource())};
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
  const std::string conf =
      TRY(host_.files.ReadFile(fleet::PacmanConfPath).wrap_error(fmt::format("read {}", fleet::PacmanConfPath)));
  return DeclaresSection(host_.files, fleet::PacmanConfPath, conf, SectionName);
}

// Read, edited and replaced in one short step once the key is in place, so
// what was changed in the file during the key's download and import is kept.
// Replaced whole through a symbolic link, with its mode and owner, so
// pacman never reads a half-written file and a linked file stays linked.
sys::Status Configurer::appendSection(Report& report) {
  const std::string conf =
      TRY(host_.files.ReadFile(fleet::PacmanConfPath).wrap_error(fmt::format("read {}", fleet::PacmanConfPath)));
  if (TRY(DeclaresSection(host_.files, fleet::PacmanConfPath, conf, SectionName))) {
    report.Reason = "already configured";  // someone added it meanwhile
    return sys::Ok();
  }
  auto [text, appended] = EnsureBlock(conf);
  TRY(host_.files.AtomicReplace(fleet::PacmanConfPath, text,
                                {.mode = 0644, .modeRule = sys::ModeRule::kKeep, .links = sys::Links::kFollow}));
  report.BlockChanged = appended;
  report.Reason = "repo + signing key configured";
  return sys::Ok();
}

// The fingerprints come from the bytes in memory and the copy pacman-key
// reads sits in a directory only root can enter, so what is signed is what
// was downloaded.
sys::Status Configurer::importKey(const sys::Context& ctx) {
  const std::string key = TRY(fetchKey_(ctx, ArchKeyURL()));
  const std::vector<std::string> fingerprints = TRY(KeyFingerprints(key));
  TRY(host_.files.MakePrivateDir(KeyStagingDir));
  const std::string path = TRY(host_.files.CreateTemp(KeyStagingDir, StagedKeyPattern, key, 0600));
  sys::Status added = addAndSignKey(ctx, path, fingerprints);
  (void)host_.files.Remove(path);  // best effort: nothing secret, and the name is unpredictable
  return added;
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
  const AptSource source = debianSource();
  if (AptSourceInPlace(host_.files, source)) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  sys::Result<std::string> key = fetchKey_(ctx, DebianKeyURL());
  if (!key) return notAdded(report, "source not added; key download failed", std::move(key).error());
  AptWritten written;
  sys::Status st = WriteAptSource(host_.files, source, *key, written);
  report.KeyImported = written.Keyring;
  report.SourceAdded = written.List;
  if (!st && st.error().Is(ErrNotAKey)) return notAdded(report, "source not added; key refused", std::move(st).error());
  TRY(std::move(st));
  if (sys::ProcessOutput out = runCommand(ctx, "apt-get", {"update"}); !out.status) {
    report.Reason = "source added; apt-get update failed: " + errMsg(out.output, out.status.error());
    return sys::Ok();
  }
  report.Reason = "source + signing key configured";
  return sys::Ok();
}

}  // namespace fenlo::repo
