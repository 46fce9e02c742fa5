#include "internal/wazuh/install.h"

#include "internal/certs/pem.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/text.h"

namespace fenlo::wazuh {
namespace {

constexpr const char* kDefaultDir = "/var/ossec";
constexpr const char* kInstalledMarker = "/var/ossec/bin/wazuh-agentd";

}  // namespace

sys::Status installPackage(const sys::Context& ctx, const sys::Host& host) {
  if (host.files.Exists(kInstalledMarker)) return sys::Ok();
  const sys::OSRelease release = TRY(sys::ReadOSRelease(host.files).wrap_error("wazuh: reading /etc/os-release"));
  // A package manager stopped half way leaves a half-installed package.
  const sys::Context mustFinish = ctx.WithoutCancel();
  switch (sys::FamilyOf(release)) {
    case sys::DistroFamily::kArch:
      return host.runner.RunQuiet(mustFinish, "pacman", {"-Sy", "--noconfirm", "wazuh-agent"});
    case sys::DistroFamily::kDebian:
      return host.runner.RunQuiet(mustFinish, "apt-get", {"install", "-y", "wazuh-agent"});
    default:
      return sys::Error("wazuh: unsupported distro: " + release.ID);
  }
}

sys::Status chownWazuh(const sys::Host& host, const std::string& path) {
  sys::Result<sys::Account> user = host.names.LookupUser("wazuh");
  if (!user) return sys::Ok();  // no such account: leave the owner alone
  return host.files.Chown(path, user->uid, user->gid);
}

sys::Status Install(const sys::Context& ctx, const sys::Host& host, const InstallParams& params) {
  if (params.AgentID.empty()) return sys::Error("wazuh: agent ID is required");
  if (params.AgentKey.empty()) return sys::Error("wazuh: agent key is required");
  std::string dir = params.OssecDir;
  if (dir.empty()) dir = host.env.Value("FENLO_TEST_OSSEC_DIR");
  bool skipPackage = params.SkipPackage;
  bool skipSystemd = params.SkipSystemd;
  if (!dir.empty()) {
    // A redirected directory is a trial run: touch nothing outside it.
    skipPackage = true;
    skipSystemd = true;
  } else {
    dir = kDefaultDir;
  }
  if (!skipPackage) TRY(installPackage(ctx, host));
  const std::string etc = sys::JoinPath(dir, "etc");
  TRY(host.files.MkdirAll(etc).wrap_error("wazuh: creating etc dir"));
  std::optional<std::string> decoded = certs::DecodeBase64(params.AgentKey);
  if (!decoded) return sys::Error("wazuh: decode agent key: illegal base64 data");
  std::string keys = std::move(*decoded);
  while (!keys.empty() && keys.back() == '\n') keys.pop_back();
  keys += '\n';
  const std::string keysPath = sys::JoinPath(etc, "client.keys");
  // Replaced atomically so the key file never holds a partial key and never
  // keeps a wider mode from an earlier file.
  TRY(host.files.AtomicReplace(keysPath, keys, 0640).wrap_error("wazuh: writing client.keys"));
  const std::string conf = TRY(RenderOssecConf(params.ManagerAddress, 0, params.AgentName, params.Labels)
                                   .wrap_error("wazuh: rendering ossec.conf"));
  const std::string confPath = sys::JoinPath(etc, "ossec.conf");
  TRY(host.files.AtomicReplace(confPath, conf, 0640).wrap_error("wazuh: writing ossec.conf"));
  if (skipSystemd) return sys::Ok();
  TRY(chownWazuh(host, keysPath).wrap_error("wazuh: chown client.keys"));
  TRY(chownWazuh(host, confPath).wrap_error("wazuh: chown ossec.conf"));
  TRY(host.runner.RunQuiet(ctx, "systemctl", {"enable", "--now", "wazuh-agent"})
          .wrap_error("wazuh: enabling wazuh-agent service"));
  return sys::Ok();
}

}  // namespace fenlo::wazuh
