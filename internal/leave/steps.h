#pragma once
// The steps of leaving, each a function of the host that reports one Step.
// Leave (leave.cc) runs them in order; they are separate so each stays
// short and can be tested on its own.
#include <string>
#include <vector>

#include "internal/leave/leave.h"

namespace fenlo::leave {

// Stops the agent daemon when it runs, so its next cycle puts nothing back.
Step stopAgent(const sys::Context& ctx, const sys::Host& host);

// Removes the fleet's anchors and refreshes the trust store, also when only
// a refresh an earlier run failed to finish is still owed (the marker the
// certs module keeps).
Step removeAnchors(const sys::Context& ctx, const sys::Host& host);

// Disables (and stops) a unit of the agent's, then removes its file and
// the other files given, then has systemd reload. A failed disable keeps
// every file, so a second run tries again.
Step removeUnit(const sys::Context& ctx, const sys::Host& host, std::string name, const std::string& unit,
                const std::string& unitPath, const std::vector<std::string>& alsoRemove);

// The fleet's package repository: the apt source before its keyring, and
// the pacman section (the key pacman imported stays in pacman's keyring).
Step removeRepository(const sys::Host& host);

// Removes the files that exist, in order; the first failure stops the step.
Step removeFiles(const sys::Host& host, std::string name, const std::vector<std::string>& paths);

}  // namespace fenlo::leave
