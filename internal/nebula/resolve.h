#pragma once
// The systemd unit "fenlo-resolved.service": tells systemd-resolved to send
// queries for the mesh domain to the mesh DNS server over the overlay
// interface. Rendering is deterministic so callers can compare bytes.
// The unit, and every caller before writing or starting it, requires
// systemd-resolved (EnsureResolverUnit asks first): without it the unit would point
// the machine's resolver at a stub that nothing answers.
#include <string>

#include "internal/fleet/fleet.h"

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/services.h"
#include "internal/sys/runner.h"
#include "internal/sys/result.h"

namespace fenlo::nebula {

struct ResolverUnitParams {
  std::string Iface;
  std::string CoreDNSIP;
  std::string ServiceName;
  std::string Domain = std::string("~") + fleet::MeshDomain;  // routed to the mesh; empty means the same
};

inline constexpr const char* ResolverUnitName = "fenlo-resolved.service";

inline constexpr const char* ResolvedNotActive = "systemd-resolved not active";
inline const sys::ErrorKind ErrResolvedNotActive{ResolvedNotActive};

// The unit text, or "" when Iface, CoreDNSIP or ServiceName is empty, or
// when Iface is not a valid interface name (it lands in a shell command).
std::string GenerateResolverUnit(const ResolverUnitParams& params);

// Puts the unit in place for params in dir, every step recorded in the
// ledger: the file (0644, dir made when missing) rewritten only when its
// bytes differ, /etc/resolv.conf kept as it is before the unit first runs
// (it makes it a link to the stub resolver), systemd reloaded after a
// rewrite, and the unit enabled whenever it is not, so it comes up with
// Nebula at boot (an older unit's enablement is dropped first, so only the
// current Nebula service wants it). now also starts it. Without
// systemd-resolved (installed and running, as the service manager says) it
// writes and runs nothing and fails with ErrResolvedNotActive; a stop while
// asking is the context's error. True when the file was rewritten.
sys::Result<bool> EnsureResolverUnit(const sys::Context& ctx, const sys::Host& host, const std::string& dir,
                                     const ResolverUnitParams& params, sys::Now now);

}  // namespace fenlo::nebula
