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

// Ok while systemd-resolved is installed and running, else the error
// "systemd-resolved not active" (kind ErrResolvedNotActive); the context's
// error when it ended before systemd answered.
sys::Status CheckResolvedActive(const sys::Context& ctx, sys::Runner& runner);

// The unit text, or "" when Iface, CoreDNSIP or ServiceName is empty, or
// when Iface is not a valid interface name (it lands in a shell command).
std::string GenerateResolverUnit(const ResolverUnitParams& params);

// Where the unit makes /etc/resolv.conf lead (systemd-resolved writes it
// when it starts; /run is empty at boot), and the file it replaces.
inline constexpr const char* StubResolvConf = "/run/systemd/resolve/stub-resolv.conf";
inline constexpr const char* ResolvConfPath = "/etc/resolv.conf";

// Puts the unit in place for params in dir, every step recorded in the
// ledger: the file (0644, dir made when missing) rewritten only when its
// bytes differ, /etc/resolv.conf kept as it is before the unit first runs
// (it makes it a link to the stub resolver), systemd reloaded after a
// rewrite, and the unit enabled whenever it is not, so it comes up with
// Nebula at boot (an older unit's enablement is dropped first, so only the
// current Nebula service wants it). now also starts it. Without
// systemd-resolved it writes and runs nothing and fails with
// ErrResolvedNotActive. True when the file was rewritten.
sys::Result<bool> EnsureResolverUnit(const sys::Context& ctx, const sys::Host& host, const std::string& dir,
                                     const ResolverUnitParams& params, sys::Now now);

// Linux interface names: 1 to 15 of letters, digits, '-', '_' and '.'.
bool validInterfaceName(const std::string& name);

}  // namespace fenlo::nebula
