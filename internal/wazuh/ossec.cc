/*
 * Builds the text of ossec.conf in memory from the manager's address, a port, the agent's name and
 * its labels. Values are checked first and then inserted unescaped, so the checks are what keeps
 * the XML well formed around them. The first refused value ends the call with an error and no
 * text.
 */
#include <fmt/format.h>

#include <algorithm>

#include "internal/sys/text.h"
#include "internal/wazuh/detail.h"

namespace fenlo::wazuh::detail {
namespace {

constexpr int kDefaultPort = 1514;

// An apostrophe passes: it needs no escape in element text or in a double-quoted attribute.
bool hasXMLMetacharacters(const std::string& s) { return s.find_first_of("<>&\"") != std::string::npos; }

}  // namespace

sys::Result<std::string> RenderOssecConf(const std::string& managerAddress, int port, const std::string& agentName,
                                         const std::map<std::string, std::string>& labels) {
  if (managerAddress.empty()) return sys::Error("wazuh: manager address is required");
  if (agentName.empty()) return sys::Error("wazuh: agent name is required");
  // The address and name come from the provisioning server; refusing the XML
  // metacharacters keeps a server answer from adding elements to the file.
  if (hasXMLMetacharacters(managerAddress)) return sys::Error("wazuh: manager address contains XML metacharacters");
  if (hasXMLMetacharacters(agentName)) return sys::Error("wazuh: agent name contains XML metacharacters");
  std::vector<std::string> lines;
  for (const auto& [key, value] : labels) {
    if (hasXMLMetacharacters(value)) {
      return sys::Error("wazuh: label value for " + sys::Quote(key) + " contains XML metacharacters");
    }
    lines.push_back(fmt::format("    <label key=\"{}\">{}</label>", key, value));
  }
  // Whole lines are compared, which can differ from the map's order: "a b" lands before "a",
  // because a space sorts before the closing quote.
  std::sort(lines.begin(), lines.end());
  std::string out = fmt::format(
      "<ossec_config>\n  <client>\n    <server>\n      <address>{}</address>\n      <port>{}</port>\n"
      "      <protocol>tcp</protocol>\n    </server>\n  </client>\n  <labels>\n",
      managerAddress, port == 0 ? kDefaultPort : port);
  for (const std::string& line : lines) out += line + "\n";
  out +=
      "  </labels>\n  <localfile>\n    <log_format>json</log_format>\n    <location>/var/log/fenlo/*.jsonl</location>\n"
      "  </localfile>\n</ossec_config>\n";
  return out;
}

}  // namespace fenlo::wazuh::detail
