#include "internal/repo/repo.h"

#include <fmt/format.h>

#include "internal/fleet/fleet.h"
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

}  // namespace

std::string ArchServerURL() { return registryURL("arch/$repo/$arch"); }
std::string ArchKeyURL() { return registryURL("arch/repository.key"); }
std::string DebianRepoURL() { return registryURL("debian"); }
std::string DebianKeyURL() { return registryURL("debian/repository.key"); }

bool hasSection(std::string_view text, std::string_view name) {
  const std::string header = fmt::format("[{}]", name);
  for (std::string_view line : sys::Split(text, '\n')) {
    if (sys::TrimSpace(line) == header) return true;
  }
  return false;
}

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
  while (start < lines.size() && sys::TrimSpace(lines[start]) != header) ++start;
  if (start == lines.size()) return {std::string(conf), false};
  size_t end = start + 1;
  // The piece after the last line feed stays, so the text keeps its ending.
  const size_t last = lines.back().empty() ? lines.size() - 1 : lines.size();
  while (end < last && !sys::TrimSpace(lines[end]).starts_with('[')) ++end;
  if (start > 0 && sys::TrimSpace(lines[start - 1]).starts_with("# Fenloarch")) --start;
  if (start > 0 && sys::TrimSpace(lines[start - 1]).empty()) --start;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
  return {fmt::format("{}", fmt::join(lines, "\n")), true};
}

std::string DebianSourceLine() {
  return fmt::format("deb [signed-by={}] {} bookworm main\n", AptKeyringPath, DebianRepoURL());
}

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

sys::Status Configurer::configureArch(const sys::Context& ctx, Report& report) {
  const std::string conf =
      TRY(host_.files.ReadFile(fleet::PacmanConfPath).wrap_error(fmt::format("read {}", fleet::PacmanConfPath)));
  auto [text, appended] = EnsureBlock(conf);
  if (!appended) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  // Key first: with SigLevel = Required, a section whose key pacman does not
  // trust stops every database from synchronising.
  if (sys::Status imported = importKey(ctx); !imported) {
    report.Reason = "repo not added; key import failed: " + imported.error().text();
    return sys::Ok();
  }
  report.KeyImported = true;
  // Replaced whole, keeping its mode, so pacman never reads a half-written file.
  TRY(host_.files.AtomicReplace(fleet::PacmanConfPath, text, {.mode = 0644, .modeRule = sys::ModeRule::kKeep}));
  report.BlockChanged = true;
  report.Reason = "repo + signing key configured";
  return sys::Ok();
}

sys::Status Configurer::importKey(const sys::Context& ctx) {
  const std::string key = TRY(fetchKey_(ctx, ArchKeyURL()));
  const std::string path = TRY(host_.files.CreateTemp(host_.env.TempDir(), TempKeyPattern, key, 0600));
  sys::Status added = addAndSignKey(ctx, path);
  (void)host_.files.Remove(path);  // best effort: nothing secret, and the name is unpredictable
  return added;
}

sys::Status Configurer::addAndSignKey(const sys::Context& ctx, const std::string& keyPath) {
  if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--add", keyPath}); !out.status) {
    return programError("pacman-key --add", out);
  }
  const std::string fingerprint = TRY(keyFingerprint(ctx, keyPath));
  if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--lsign-key", fingerprint}); !out.status) {
    return programError("pacman-key --lsign-key", out);
  }
  return sys::Ok();
}

sys::Result<std::string> Configurer::keyFingerprint(const sys::Context& ctx, const std::string& keyPath) {
  sys::ProcessOutput out = runCommand(ctx, "gpg", {"--with-colons", "--show-keys", keyPath});
  if (!out.status) return sys::Error("gpg show-keys: " + out.status.error().text());
  return fingerprintFromColons(out.output);
}

sys::Result<std::string> fingerprintFromColons(std::string_view listing) {
  for (std::string_view line : sys::Split(listing, '\n')) {
    if (!line.starts_with("fpr:")) continue;
    // The fingerprint is the tenth field of gpg's colon listing.
    const std::vector<std::string_view> fields = sys::Split(line, ':');
    if (fields.size() >= 10 && !fields[9].empty()) return std::string(fields[9]);
  }
  return sys::Error("no fingerprint found in registry key");
}

sys::Status Configurer::configureDebianSource(const sys::Context& ctx, Report& report) {
  const std::string line = DebianSourceLine();
  if (sys::Result<std::string> list = host_.files.ReadFile(AptSourcePath);
      list && list->find(line) != std::string::npos) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  sys::Result<std::string> key = fetchKey_(ctx, DebianKeyURL());
  if (!key) {
    report.Reason = "source not added; key download failed: " + key.error().text();
    return sys::Ok();
  }
  AptWritten written;
  sys::Status st = WriteAptSource(host_.files, {AptKeyringPath, AptSourcePath, line}, *key, written);
  report.KeyImported = written.Keyring;
  report.SourceAdded = written.List;
  TRY(std::move(st));
  if (sys::ProcessOutput out = runCommand(ctx, "apt-get", {"update"}); !out.status) {
    report.Reason = "source added; apt-get update failed: " + errMsg(out.output, out.status.error());
    return sys::Ok();
  }
  report.Reason = "source + signing key configured";
  return sys::Ok();
}

}  // namespace fenlo::repo
