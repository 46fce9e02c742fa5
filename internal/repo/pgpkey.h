#pragma once
// What the agent accepts as a repository's signing key before it stores or
// imports one: an ASCII-armoured OpenPGP public key block and nothing else
// (white space around it aside), whose packets are framed exactly as a
// transferable public key is (version 4 primary keys, each with a user ID,
// and their subkeys and signatures). An HTML error page, a truncated download or a key behind
// padding is refused, so apt's keyring and pacman's never hold junk.
//
// Checked here, on the bytes in memory, rather than by gpg: the runner gives
// a program no standard input, so gpg would need the bytes in a file first,
// the very copy another user could swap; and apt machines need not have gpg
// (apt verifies with gpgv or sqv). Only the framing is read: signatures are
// not verified, which gpg would not do for a key's origin either.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/result.h"

namespace fenlo::repo {

// A refused key: "not an OpenPGP public key: why".
inline const sys::ErrorKind ErrNotAKey{"not an OpenPGP public key"};

// One primary key of a block: its version and the body of its public-key
// packet, from which the fingerprint is computed.
struct PrimaryKey {
  int version = 0;
  std::string packet;
};

// The primary keys of an armoured public key block, in order; an error of
// kind ErrNotAKey for anything else.
sys::Result<std::vector<PrimaryKey>> ParsePublicKey(std::string_view armoured);

// The fingerprint of each primary key, upper-case hex as gpg prints it.
sys::Result<std::vector<std::string>> KeyFingerprints(std::string_view armoured);

}  // namespace fenlo::repo
