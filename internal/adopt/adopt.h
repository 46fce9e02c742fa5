#pragma once
// Adoption: a machine enrolled by a version without the ledger has no
// record of what the agent changed. The first run of this version (`fenlo
// join`, the daemon's cycle or `fenlo leave`) records what it can prove the
// agent wrote, and nothing else: a file or text only when its bytes are
// what the agent would write now from the machine's configuration and CA
// copies (the anchors, the resolver and collector units, the fleet's apt
// source, the pacman section found whole), or when the configuration gives
// it to the agent (the Nebula bundle, while the agent manages Nebula); a
// unit's enablement only beside a unit file so adopted. What cannot be
// proven (the collector's configuration, the Wazuh registration) stays
// unrecorded, so leaving keeps it.
#include "internal/config/config.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::adopt {

// Adopts once: when the record exists this does nothing; afterwards it
// exists, empty when nothing could be proven.
sys::Status EarlierEnrolment(const sys::Context& ctx, const sys::Host& host, const config::Config& cfg);

}  // namespace fenlo::adopt
