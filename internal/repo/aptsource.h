#pragma once
// An apt source with its own signing key, as both the fleet repository and
// the collector's vendor repository are set up: the keyring first, since apt
// refuses a source whose signed-by keyring is missing, then the list file.
#include <string>
#include <string_view>

#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::repo {

inline constexpr const char* AptKeyringDir = "/etc/apt/keyrings";

struct AptSource {
  std::string KeyringPath;  // under AptKeyringDir
  std::string ListPath;     // under /etc/apt/sources.list.d
  std::string Line;         // the list's one line, line feed included
};

// What WriteAptSource got done, also when it fails part way.
struct AptWritten {
  bool Keyring = false;
  bool List = false;
};

// Whether the source is in place: the list holds its line and the keyring
// an OpenPGP public key. A keyring that is missing or holds anything else
// makes apt call the repository unsigned, so it counts as not in place.
bool AptSourceInPlace(sys::FileSystem& files, const AptSource& source);

// Writes the key bytes as the keyring (0644, its directory made when
// missing), then the list, each replaced whole. Bytes that are not an
// OpenPGP public key (pgpkey.h) are refused before anything is written, with
// an error of kind ErrNotAKey. Other errors: "create apt keyrings dir: ...",
// "write keyring: ...", "write sources.list: ...".
sys::Status WriteAptSource(sys::FileSystem& files, const AptSource& source, std::string_view key,
                           AptWritten& written);

}  // namespace fenlo::repo
