#pragma once
// The nebula module writes what the Nebula overlay daemon needs: the bundle
// the provisioning server hands out at enrolment (ca.crt, host.crt, host.key,
// config.yml) and the systemd unit that routes mesh DNS to the overlay
// interface (resolve.h). It writes files only; it never starts Nebula.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/ledger/ledger.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::nebula {

struct Bundle {
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Config;
};

// The bundle's files in the Nebula directory, in the order Install writes
// them: the CA, the host's certificate and key, the daemon's configuration.
inline constexpr const char* BundleFileNames[] = {"ca.crt", "host.crt", "host.key", "config.yml"};

// Writes the four files into dir (created 0755 when missing) through the
// ledger, each replaced atomically and flushed; host.key is 0600, the others
// 0644. Only files whose bytes differ are written; true when one was, so a
// running Nebula is restarted on the new bundle.
sys::Result<bool> Install(sys::FileSystem& fs, ledger::Ledger& ledger, const std::string& dir, const Bundle& bundle);

}  // namespace fenlo::nebula
