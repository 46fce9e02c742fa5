#pragma once
// Build information, fixed when the program is built (see build_info.cc.in).
#include <string>
#include <string_view>

namespace fenlo::version {

struct BuildInfo {
  std::string_view version;   // release version, "0.5.4"
  std::string_view commit;    // seven hexadecimal digits of the source revision
  std::string_view time;      // RFC 3339 in UTC, whole seconds
  std::string_view os;        // "linux"
  std::string_view arch;      // Debian's word for the processor: "amd64", "arm64"
  std::string_view compiler;  // the toolchain's own version text
};

const BuildInfo& Build();

// "fenlo 0.5.4 (commit abc1234, built 2026-06-07T20:48:46Z, linux/amd64, gcc 12.2.0)"
std::string String();

}  // namespace fenlo::version
