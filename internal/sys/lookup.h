#pragma once
// Host-name resolution through the system's resolver (nsswitch, /etc/hosts,
// DNS with its usual time-outs), bounded by a context.
#include <string>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

// Ok when the name resolves to at least one address. The lookup itself
// cannot be interrupted, so it runs on a thread of its own: when the context
// ends first, this returns the context's error at once and the thread is
// left to finish (or to end with the process) on its own.
Status LookupHost(const Context& ctx, const std::string& name);

}  // namespace fenlo::sys
