#pragma once
// The systemd unit "fenlo-resolved.service": tells systemd-resolved to send
// queries for the mesh domain to the mesh DNS server over the overlay
// interface. Rendering is deterministic so callers can compare bytes.
#include <string>

#include "internal/fleet/fleet.h"

#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::nebula {

struct ResolverUnitParams {
  std::string Iface;
  std::string CoreDNSIP;
  std::string ServiceName;
  std::string Domain = std::string("~") + fleet::MeshDomain;  // routed to the mesh; empty means the same
};

inline constexpr const char* ResolverUnitName = "fenlo-resolved.service";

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
