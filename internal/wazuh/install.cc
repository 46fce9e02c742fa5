/*
 * Turns a machine into a Wazuh agent in a fixed order: package, directory, key file,
 * configuration, owner, service. Each step runs inside TRY, so the first failure ends Install and
 * leaves the earlier steps in place. The package, both files and the unit go through the ledger,
 * which records what was changed so it can be undone later; the directory and the owners do not.
 */
#include "internal/wazuh/install.h"

#include <fmt/format.h>

#include "internal/certs/pem.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/packages.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/text.h"
#include "internal/wazuh/detail.h"

namespace fenlo::wazuh {
namespace {

constexpr const char* kDefaultDir = "/var/ossec";
constexpr const char* kPackage = "wazuh-agent";
constexpr const char* kUnit = "wazuh-agent";

sys::Status installPackage(const sys::Context& ctx, const sys::Host& host) {
  const sys::OSRelease release = TRY(sys::ReadOSRelease(host.files).wrap_error("wazuh: reading /etc/os-release"));
  const sys::DistroFamily family = sys::FamilyOf(release);
  // The family is settled before a command runs, so an unsupported distro fails with nothing
  // changed.
  if (family != sys::DistroFamily::kArch && family != sys::DistroFamily::kDebian) {
    return sys::Error("wazuh: unsupported distro: " + release.ID);
  }
  // Asked of the package manager: a file the package ships says nothing of
  // an install cut short.
  const sys::PackageState state = TRY(sys::QueryPackage(ctx, host.runner, family, kPackage).wrap_error("wazuh"));
  if (state.kind == sys::PackageState::Kind::kInstalled) return sys::Ok();
  // A half-installed package ends the step with an error instead of a second install over it.
  if (state.kind == sys::PackageState::Kind::kBroken) {
    return sys::Error(
        fmt::format("wazuh: package {} is half-installed (status {})", kPackage, sys::Quote(state.status)));
  }
  // The result is returned without a "wazuh" prefix, so a failed apt-get reads just "exit status
  // 100".
  return ledger::Ledger(host).Change(ledger::Entry::Of(ledger::Kind::kPackage, kPackage),
                                     [&] { return sys::InstallPackage(ctx, host.runner, family, kPackage); });
}

sys::Status chownWazuh(const sys::Host& host, const std::string& path) {
  sys::Result<sys::Account> user = host.names.LookupUser("wazuh");
  if (!user) return sys::Ok();  // no such account: leave the owner alone
  return host.files.Chown(path, user->uid, user->gid);
}

}  // namespace

sys::Status Install(const sys::Context& ctx, const sys::Host& host, const InstallParams& params) {
  if (params.AgentID.empty()) return sys::Error("wazuh: agent ID is required");
  if (params.AgentKey.empty()) return sys::Error("wazuh: agent key is required");
  // An empty OssecDir selects /var/ossec; a given one moves the files, while package and unit stay
  // the same.
  const std::string dir = params.OssecDir.empty() ? kDefaultDir : params.OssecDir;
  TRY(installPackage(ctx, host));
  const std::string etc = sys::JoinPath(dir, "etc");
  TRY(host.files.MkdirAll(etc).wrap_error("wazuh: creating etc dir"));
  // Decoding comes after the package step, so a malformed key is reported with the package already
  // installed.
  std::optional<std::string> decoded = certs::DecodeBase64(params.AgentKey);
  if (!decoded) return sys::Error("wazuh: decode agent key: illegal base64 data");
  std::string keys = std::move(*decoded);
  while (!keys.empty() && keys.back() == '\n') keys.pop_back();
  // The loop above drops every trailing newline and this adds one back, so a key ending in "\n\n"
  // and one without a newline give the same file.
  keys += '\n';
  const std::string keysPath = sys::JoinPath(etc, "client.keys");
  // Replaced atomically so the key file never holds a partial key and never
  // keeps a wider mode from an earlier file; recorded, so leaving takes the
  // machine's registration away again.
  ledger::Ledger ledger(host);
  TRY(ledger.WriteFile(keysPath, keys, {.mode = 0640}).wrap_error("wazuh: writing client.keys"));
  // Port 0 selects the default. A value refused here leaves the new client.keys on disk and
  // ossec.conf unwritten.
  const std::string conf = TRY(detail::RenderOssecConf(params.ManagerAddress, 0, params.AgentName, params.Labels)
                                   .wrap_error("wazuh: rendering ossec.conf"));
  const std::string confPath = sys::JoinPath(etc, "ossec.conf");
  TRY(ledger.WriteFile(confPath, conf, {.mode = 0640}).wrap_error("wazuh: writing ossec.conf"));
  // Owners are set after both writes because a replaced file is a new file and would lose an owner
  // set earlier.
  TRY(chownWazuh(host, keysPath).wrap_error("wazuh: chown client.keys"));
  TRY(chownWazuh(host, confPath).wrap_error("wazuh: chown ossec.conf"));
  // The service starts last, when its key and configuration are complete and handed over.
  TRY(ledger.EnableUnit(ctx, kUnit, sys::Now::kYes).wrap_error("wazuh: enabling wazuh-agent service"));
  return sys::Ok();
}

}  // namespace fenlo::wazuh
