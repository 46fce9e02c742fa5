#pragma once
// The steps of leaving, each a function of the host that reports Steps.
// Leave (leave.cc) runs them in order; they are separate so each stays
// short and can be tested on its own.
#include <string>
#include <vector>

#include "internal/leave/leave.h"

namespace fenlo::leave {

// Stops the agent daemon when it runs, so its next cycle puts nothing back.
Step stopAgent(const sys::Context& ctx, const sys::Host& host);

// Undoes the ledger's entries newest first, one step each; an entry undone
// (or found with nothing left to undo) is dropped from the record, a failed
// one stays for the next run. Then refreshes the trust store when an anchor
// went or a refresh is still owed, and has systemd reload when a unit file
// went.
std::vector<Step> undoRecord(const sys::Context& ctx, const sys::Host& host);

// Removes the files that exist, in order; the first failure stops the step.
Step removeFiles(const sys::Host& host, std::string name, const std::vector<std::string>& paths);

}  // namespace fenlo::leave
