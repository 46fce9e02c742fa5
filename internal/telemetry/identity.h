#pragma once
// The telemetry module keeps the machine's telemetry collector in order. This
// part owns the telemetry identity file "identity.json": enrolment writes it,
// the daemon reads it to label what the collector sends.
#include <string>

#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::telemetry {

struct Identity {
  std::string Host;
  std::string Role;
  std::string Tenant;
  std::string Owner;
};

inline constexpr const char* IdentityFileName = "identity.json";

// Writes dir/identity.json atomically (mode 0644): a JSON object with the
// keys host, role, tenant, owner, one per line indented by two blanks.
sys::Status SaveIdentity(sys::FileSystem& fs, const std::string& dir, const Identity& identity);

// Reads dir/identity.json. A missing file gives the empty identity and no
// error; keys match in any letter case, unknown keys are ignored.
sys::Result<Identity> LoadIdentity(sys::FileSystem& fs, const std::string& dir);

// The identity file's content decoded as LoadIdentity does.
sys::Result<Identity> decodeIdentity(std::string_view content);

}  // namespace fenlo::telemetry
