#include "internal/wazuh/install.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "internal/sys/text.h"

namespace fenlo::wazuh {
namespace {

constexpr const char* kDefaultDir = "/var/ossec";
constexpr const char* kInstalledMarker = "/var/ossec/bin/wazuh-agentd";

// Standard Base64 with padding (RFC 4648 section 4); anything else is refused.
sys::Result<std::string> decodeBase64(const std::string& in) {
  if (in.size() % 4 != 0) return sys::Error("illegal base64 data: length is not a multiple of 4");
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    const bool padding = c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
    if (!alphabet && !padding) return sys::Error("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return sys::Error("illegal base64 data");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string osReleaseID(const std::string& content) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (line.substr(0, 3) == "ID=") {
      std::string_view id = line.substr(3);
      while (!id.empty() && id.front() == '"') id.remove_prefix(1);
      while (!id.empty() && id.back() == '"') id.remove_suffix(1);
      return std::string(id);
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

sys::Status installPackage(const System& system) {
  if (system.fileExists(kInstalledMarker)) return sys::Ok();
  sys::Result<std::string> release = system.readOSRelease("/etc/os-release");
  if (!release) return sys::Error::Wrap("wazuh: reading /etc/os-release", std::move(release).error());
  const std::string id = osReleaseID(*release);
  if (id == "arch") return system.commandRunner("pacman", {"-Sy", "--noconfirm", "wazuh-agent"});
  if (id == "debian" || id == "ubuntu") return system.commandRunner("apt-get", {"install", "-y", "wazuh-agent"});
  return sys::Error("wazuh: unsupported distro: " + id);
}

sys::Status chownWazuh(const System& system, const std::string& path) {
  sys::Result<userInfo> user = system.lookupWazuhUser("wazuh");
  if (!user) return sys::Ok();  // no such account: leave the owner alone
  const auto uid = static_cast<uid_t>(std::strtoul(user->Uid.c_str(), nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(user->Gid.c_str(), nullptr, 10));
  return system.chownFile(path, uid, gid);
}

sys::Status Install(const InstallParams& params, const System& system) {
  if (params.AgentID.empty()) return sys::Error("wazuh: agent ID is required");
  if (params.AgentKey.empty()) return sys::Error("wazuh: agent key is required");
  std::string dir = params.OssecDir;
  if (dir.empty()) {
    const char* testDir = std::getenv("FENLO_TEST_OSSEC_DIR");
    if (testDir != nullptr) dir = testDir;
  }
  bool skipPackage = params.SkipPackage;
  bool skipSystemd = params.SkipSystemd;
  if (!dir.empty()) {
    // A redirected directory is a trial run: touch nothing outside it.
    skipPackage = true;
    skipSystemd = true;
  } else {
    dir = kDefaultDir;
  }
  if (!skipPackage) TRY(installPackage(system));
  const std::string etc = sys::JoinPath(dir, "etc");
  TRY(system.files.MkdirAll(etc).wrap_error("wazuh: creating etc dir"));
  std::string keys = TRY(decodeBase64(params.AgentKey).wrap_error("wazuh: decode agent key"));
  while (!keys.empty() && keys.back() == '\n') keys.pop_back();
  keys += '\n';
  const std::string keysPath = sys::JoinPath(etc, "client.keys");
  // Replaced atomically so the key file never holds a partial key and never
  // keeps a wider mode from an earlier file.
  TRY(system.files.AtomicReplace(keysPath, keys, 0640).wrap_error("wazuh: writing client.keys"));
  const std::string conf = TRY(RenderOssecConf(params.ManagerAddress, 0, params.AgentName, params.Labels)
                                   .wrap_error("wazuh: rendering ossec.conf"));
  const std::string confPath = sys::JoinPath(etc, "ossec.conf");
  TRY(system.files.AtomicReplace(confPath, conf, 0640).wrap_error("wazuh: writing ossec.conf"));
  if (skipSystemd) return sys::Ok();
  TRY(chownWazuh(system, keysPath).wrap_error("wazuh: chown client.keys"));
  TRY(chownWazuh(system, confPath).wrap_error("wazuh: chown ossec.conf"));
  TRY(system.commandRunner("systemctl", {"enable", "--now", "wazuh-agent"})
          .wrap_error("wazuh: enabling wazuh-agent service"));
  return sys::Ok();
}

}  // namespace fenlo::wazuh
