/*
 * Maps a distribution family to its package manager's command and runs it through the given
 * Runner. QueryPackage reads the answer from the exit status and, for dpkg, from the printed
 * letters by way of FromDpkgStatus. InstallPackage hands back its command's status and does not
 * query the package afterwards. An unknown family ends in an error before any command runs.
 */
#include "internal/sys/packages.h"

#include "internal/sys/cmderror.h"

namespace fenlo::sys {

PackageState FromDpkgStatus(std::string_view letters) {
  // A missing letter counts as a blank: "ii" is still installed, while empty text has no current
  // state and ends up broken.
  const char current = letters.size() > 1 ? letters[1] : ' ';
  const char error = letters.size() > 2 ? letters[2] : ' ';
  std::string status(letters.substr(0, 3));
  while (!status.empty() && status.back() == ' ') status.pop_back();
  // The first letter, the desired action, plays no part, so a held "hi " is installed too.
  if (error == ' ' && current == 'i') return {PackageState::Kind::kInstalled, ""};
  // Not installed, or only its configuration files left after a removal.
  if (error == ' ' && (current == 'n' || current == 'c')) return {PackageState::Kind::kAbsent, ""};
  // Half-installed, unpacked, half-configured, awaiting or pending
  // triggers, or marked for reinstallation: all need finishing first.
  return {PackageState::Kind::kBroken, status};
}

Result<PackageState> QueryPackage(const Context& ctx, Runner& runner, DistroFamily family, const std::string& name) {
  Command cmd;
  switch (family) {
    case DistroFamily::kDebian:
      cmd = {"dpkg-query", {"-W", "-f=${db:Status-Abbrev}", name}};
      break;
    case DistroFamily::kArch:
      cmd = {"pacman", {"-Q", name}};
      break;
    case DistroFamily::kFedora:
      cmd = {"rpm", {"-q", name}};
      break;
    case DistroFamily::kUnknown:
      return Error("no package manager known for this distribution");
  }
  // Only standard output is captured, so warnings cannot mix with dpkg's letters.
  const ProcessOutput out = runner.Run(ctx, cmd, Capture::kStdout);
  if (!out.status) {
    // Each of the three says "no such package" with exit status 1.
    if (ExitCode(out.status.error()) == 1) return PackageState{};
    return Error::Wrap("asking " + cmd.program + " about " + name, out.status.error());
  }
  // For pacman and rpm success is the whole answer; dpkg-query also succeeds for a removed package
  // whose configuration files remain, so its letters must be read.
  if (family != DistroFamily::kDebian) return PackageState{PackageState::Kind::kInstalled, ""};
  return FromDpkgStatus(out.output);
}

Status InstallPackage(const Context& ctx, Runner& runner, DistroFamily family, const std::string& name) {
  // Checked on the caller's context, before the one below stops following its cancellation.
  if (ctx.Done()) return ctx.Err();
  const Context mustFinish = ctx.WithoutCancel();
  switch (family) {
    case DistroFamily::kArch:
      return runner.RunQuiet(mustFinish, "pacman", {"-S", "--needed", "--noconfirm", name});
    case DistroFamily::kDebian:
      return runner.RunQuiet(mustFinish, "apt-get", {"install", "-y", name});
    case DistroFamily::kFedora:
      return runner.RunQuiet(mustFinish, "dnf", {"install", "-y", name});
    case DistroFamily::kUnknown:
      break;
  }
  return Error("no package manager known for this distribution");
}

}  // namespace fenlo::sys
