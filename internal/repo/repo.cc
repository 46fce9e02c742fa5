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

std::string DebianSourceLine() {
  return fmt::format("deb [signed-by={}] {} bookworm main\n", AptKeyringPath, DebianRepoURL());
}

std::string errMsg(std::string_view output, const sys::Error& err) {
  const std::string_view trimmed = sys::TrimSpace(output);
  if (output.empty()) return err.text();
  return fmt::format("{} ({})", err.text(), trimmed);
}

Configurer::Configurer(sys::Runner& runner, sys::FileSystem& files, KeyFetcher fetchKey)
    : runner_(runner), files_(files), fetchKey_(std::move(fetchKey)) {
  if (!fetchKey_) {
    fetchKey_ = [](const sys::Context& ctx, const std::string& url) { return fetchKeyFromURL(ctx, url); };
  }
}

sys::ProcessOutput Configurer::runCommand(const sys::Context& ctx, const std::string& program,
                                          std::vector<std::string> args) {
  return runner_.Run(ctx, sys::Command{program, std::move(args)}, sys::Capture::kCombined);
}

sys::Status Configurer::Configure(const sys::Context& ctx, Report& report) {
  report = Report{};
  if (lookPath("pacman")) return configureArch(ctx, report);
  if (lookPath("apt-get")) return configureDebianSource(ctx, report);
  report.Skipped = true;
  report.Reason = "neither pacman nor apt-get found";
  return sys::Ok();
}

sys::Status Configurer::configureArch(const sys::Context& ctx, Report& report) {
  sys::Result<std::string> conf = files_.ReadFile(PacmanConfPath);
  if (!conf) return sys::Error::Wrap(fmt::format("read {}", PacmanConfPath), std::move(conf).error());
  auto [text, appended] = EnsureBlock(*conf);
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
  TRY(writeConf(text));
  report.BlockChanged = true;
  report.Reason = "repo + signing key configured";
  return sys::Ok();
}

sys::Status Configurer::writeConf(const std::string& text) {
  // Renamed over the original so that pacman never reads a half-written
  // file; a fixed temporary name, so a crash leaves one known leftover.
  TRY(files_.WriteFile(PacmanConfTempPath, text, 0644));
  return files_.Rename(PacmanConfTempPath, PacmanConfPath);
}

sys::Status Configurer::importKey(const sys::Context& ctx) {
  sys::Result<std::string> key = fetchKey_(ctx, ArchKeyURL());
  if (!key) return std::move(key).error();
  sys::Result<std::string> path = files_.CreateTemp(sys::TempDir(), TempKeyPattern, *key, 0600);
  if (!path) return std::move(path).error();
  sys::Status added = addAndSignKey(ctx, *path);
  (void)files_.Remove(*path);  // best effort: nothing secret, and the name is unpredictable
  return added;
}

sys::Status Configurer::addAndSignKey(const sys::Context& ctx, const std::string& keyPath) {
  if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--add", keyPath}); !out.status) {
    return programError("pacman-key --add", out);
  }
  sys::Result<std::string> fingerprint = keyFingerprint(ctx, keyPath);
  if (!fingerprint) return std::move(fingerprint).error();
  if (sys::ProcessOutput out = runCommand(ctx, "pacman-key", {"--lsign-key", *fingerprint}); !out.status) {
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
  if (sys::Result<std::string> list = files_.ReadFile(AptSourcePath); list && list->find(line) != std::string::npos) {
    report.Reason = "already configured";
    return sys::Ok();
  }
  if (sys::Status made = files_.MkdirAll(AptKeyringDir); !made) {
    return sys::Error::Wrap("create apt keyrings dir", std::move(made).error());
  }
  // Keyring first: apt refuses a source whose signed-by keyring is missing.
  sys::Result<std::string> key = fetchKey_(ctx, DebianKeyURL());
  if (!key) {
    report.Reason = "source not added; key download failed: " + key.error().text();
    return sys::Ok();
  }
  if (sys::Status written = files_.AtomicReplace(AptKeyringPath, *key, 0644); !written) {
    return sys::Error::Wrap("write keyring", std::move(written).error());
  }
  report.KeyImported = true;
  if (sys::Status written = files_.AtomicReplace(AptSourcePath, line, 0644); !written) {
    return sys::Error::Wrap("write sources.list", std::move(written).error());
  }
  report.SourceAdded = true;
  if (sys::ProcessOutput out = runCommand(ctx, "apt-get", {"update"}); !out.status) {
    report.Reason = "source added; apt-get update failed: " + errMsg(out.output, out.status.error());
    return sys::Ok();
  }
  report.Reason = "source + signing key configured";
  return sys::Ok();
}

}  // namespace fenlo::repo
