#pragma once
#include <functional>
#include <memory>
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/styles.h"
#include "internal/config/config.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"

namespace fenlo::cli {

// The command's outside step: one enrolment.
using cmdRunner =
    std::function<sys::Status(const sys::Context& ctx, const config::Config* cfg, const std::string& token)>;

// `fenlo join --token T|--token -|--token-file PATH [--config PATH]
// [--role ROLE]`; an empty runner means the enrolment flow itself, on the
// host.
Command newJoinCmd(const Styles& styles, sys::Host& host, cmdRunner runner = nullptr);

// The claim token in a file (or "/dev/stdin"): its content without the
// surrounding white space, which must be one word. Errors never quote it.
sys::Result<std::string> readClaimToken(sys::FileSystem& fs, const std::string& path);

// The eight-line bootstrap file, written once (0644) with its directory.
sys::Status writeDefaultConfig(sys::FileSystem& fs, const std::string& path, const std::string& role);

}  // namespace fenlo::cli
