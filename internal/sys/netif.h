#pragma once
// Whether a network interface is up, decided one way for everyone who asks
// (`fenlo status`, the tray, `fenlo doctor`), so they never disagree.
#include <string>
#include <string_view>

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

// Where `ip` is on the search path, `ip link show NAME` says: up when the
// UP flag is in its flag list. Without `ip`, the kernel's
// /sys/class/net/NAME/operstate says: up unless it reads "down", since a
// tunnel device usually reports "unknown". The error is why the interface
// could not be found (the command failed, the file could not be read); ctx
// bounds the command, and the file is read without waiting.
Result<bool> InterfaceUp(const Context& ctx, Runner& runner, FileSystem& files, const std::string& name);

// Whether `ip link show` output carries the flag UP itself ("<...,UP,...>"),
// not only a flag ending in it such as LOWER_UP.
bool IPLinkShowsUp(std::string_view output);

}  // namespace fenlo::sys
