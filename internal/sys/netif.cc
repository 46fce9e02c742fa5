/*
 * Asks ip when it is installed and reads operstate only otherwise; a failing ip is returned as the
 * error, with no fall back to the file.
 */
#include "internal/sys/netif.h"

#include <regex>

#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

// An attribute file of sysfs is at most a page.
constexpr size_t kOperstateLimit = 4096;

}  // namespace

Result<bool> InterfaceUp(const Context& ctx, Runner& runner, FileSystem& files, const std::string& name) {
  if (runner.LookPath("ip")) {
    ProcessOutput out = runner.Run(ctx, Command{"ip", {"link", "show", name}}, Capture::kStdout);
    TRY(std::move(out.status));
    return IPLinkShowsUp(out.output);
  }
  const std::string state = TRY(files.ReadRegularFile("/sys/class/net/" + name + "/operstate", kOperstateLimit));
  return TrimSpace(state) != "down";
}

bool IPLinkShowsUp(std::string_view output) {
  // UP needs a delimiter on both sides: "<NO-CARRIER,UP>" matches at ",UP>", but in "LOWER_UP" the
  // underscore before UP prevents it.
  static const std::regex upFlag("[<,]UP[,>]");
  return std::regex_search(output.begin(), output.end(), upFlag);
}

}  // namespace fenlo::sys
