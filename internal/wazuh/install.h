#pragma once
// The wazuh module makes this machine an agent of the fleet's Wazuh manager:
// installs the agent package where missing, writes client.keys and
// ossec.conf, hands both to the "wazuh" account and starts the service.
#include <map>
#include <string>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::wazuh {

struct InstallParams {
  std::string ManagerAddress;
  std::string AgentName;
  std::string AgentID;
  std::string AgentKey;  // standard Base64 with padding
  std::map<std::string, std::string> Labels;
  std::string OssecDir;  // empty: /var/ossec
};

// Installs the agent package where missing (run to its end once started,
// whatever ctx says), writes client.keys and ossec.conf, hands both to the
// "wazuh" account and starts the service.
sys::Status Install(const sys::Context& ctx, const sys::Host& host, const InstallParams& params);

}  // namespace fenlo::wazuh
