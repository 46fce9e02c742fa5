#pragma once
// The systemd unit "fenlo-resolved.service": tells systemd-resolved to send
// queries for the mesh domain to the mesh DNS server over the overlay
// interface. Rendering is deterministic so callers can compare bytes.
// The unit, and every caller before writing or starting it, requires
// systemd-resolved (CheckResolvedActive): without it the unit would point
// the machine's resolver at a stub that nothing answers.
#include <string>

#include "internal/fleet/fleet.h"

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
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

// Ok while systemd-resolved is installed and running, else the error
// "systemd-resolved not active" (kind ErrResolvedNotActive).
sys::Status CheckResolvedActive(const sys::Context& ctx, sys::Runner& runner);

// The unit text, or "" when Iface, CoreDNSIP or ServiceName is empty, or
// when Iface is not a valid interface name (it lands in a shell command).
std::string GenerateResolverUnit(const ResolverUnitParams& params);

// Writes the unit into dir (created 0755 when missing), atomically, mode
// 0644, and returns its path.
sys::Result<std::string> WriteResolverUnit(sys::FileSystem& fs, const std::string& dir,
                                           const ResolverUnitParams& params);

// Linux interface names: 1 to 15 of letters, digits, '-', '_' and '.'.
bool validInterfaceName(const std::string& name);

}  // namespace fenlo::nebula
