#pragma once
// For the wazuh module's own files and its tests; other modules use
// install.h.
#include <map>
#include <string>

#include "internal/sys/result.h"

namespace fenlo::wazuh::detail {

// The agent configuration; port 0 means 1514.
sys::Result<std::string> RenderOssecConf(const std::string& managerAddress, int port, const std::string& agentName,
                                         const std::map<std::string, std::string>& labels);

}  // namespace fenlo::wazuh::detail
