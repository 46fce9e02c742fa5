#pragma once
// An apt source with its own signing key, as both the fleet repository and
// the collector's vendor repository are set up: the keyring first, since apt
// refuses a source whose signed-by keyring is missing, then the list file.
#include <string>
#include <string_view>

#include "internal/ledger/ledger.h"
#include "internal/sys/clock.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::repo {

inline constexpr const char* AptKeyringDir = "/etc/apt/keyrings";

struct AptSource {
  std::string KeyringPath;  // under AptKeyringDir
  std::string ListPath;     // under /etc/apt/sources.list.d
  std::string Line;         // the list's one line, line feed included
  // Non-empty: both files stay when the agent leaves, and this says why
  // ("with the package alloy"); ledger::FileOptions::stays.
  std::string Stays;
};

// What WriteAptSource got done, also when it fails part way.
struct AptWritten {
  bool Keyring = false;
  bool List = false;
};

// Whether the source is in place: the list holds its line and the keyring
// a key usable at `now` (pgpkey.h). A keyring that is missing or holds
// anything else makes apt call the repository unsigned, so it counts as not
// in place.
bool AptSourceInPlace(sys::FileSystem& files, const AptSource& source, sys::TimePoint now);

// Writes the key bytes as the keyring (0644, its directory made when
// missing), then the list, each replaced whole and recorded in the ledger
// as files written for apt. Bytes that are not one key usable at `now`
// (pgpkey.h) are refused before anything is written, with an error of kind
// ErrNotAKey. Other errors: "write keyring: ...", "write sources.list: ...".
sys::Status WriteAptSource(ledger::Ledger& ledger, const AptSource& source, std::string_view key,
                           sys::TimePoint now, AptWritten& written);

}  // namespace fenlo::repo
