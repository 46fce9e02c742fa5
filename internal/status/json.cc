#include <nlohmann/json.hpp>

#include "internal/status/status.h"
#include "internal/sys/text.h"

namespace fenlo::status {
namespace {

nlohmann::ordered_json certJSON(const CertInfo& c) {
  nlohmann::ordered_json j;
  j["valid"] = c.Valid;
  j["days_remaining"] = c.DaysRemaining;
  if (!c.NotAfter.empty()) j["not_after"] = c.NotAfter;
  return j;
}

}  // namespace

std::string StatusReport::JSON() const {
  nlohmann::ordered_json j;
  j["nebula"]["up"] = Nebula.Up;
  j["nebula"]["interface"] = Nebula.Interface;
  j["certs"]["client"] = certJSON(Certs.Client);
  j["certs"]["host"] = certJSON(Certs.Host);
  j["wazuh"]["installed"] = Wazuh.Installed;
  j["wazuh"]["connected"] = Wazuh.Connected;
  j["repos"]["pacman_fenloarch"] = Repos.Pacman;
  j["repos"]["npmrc_fenlo"] = Repos.Npmrc;
  j["repos"]["docker_daemon"] = Repos.Docker;
  // Strict dumping fails on invalid UTF-8 in a string (an interface name is
  // the only candidate); the error object carries the reason instead.
  std::string out;
  try {
    out = j.dump();
  } catch (const nlohmann::json::exception& e) {
    out = "{\"error\":" + sys::Quote(e.what()) + "}";
  }
  return out;
}

}  // namespace fenlo::status
