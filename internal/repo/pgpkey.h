#pragma once
// What the agent accepts as a repository's signing key before it stores or
// imports one: an ASCII-armoured OpenPGP public key block and nothing else
// (white space around it aside), whose packets are framed exactly as a
// transferable public key is, and which holds one key: one version 4
// primary key with its user IDs, signatures and subkeys, neither revoked
// nor expired. An HTML error page, a truncated download, a key behind
// padding or a second primary key is refused, so apt's keyring and pacman's
// never hold junk, nor a key that may sign for the fleet's repository
// without being the registry's.
//
// Checked here, on the bytes in memory, rather than by gpg: the runner gives
// a program no standard input, so gpg would need the bytes in a file first,
// the very copy another user could swap; and apt machines need not have gpg
// (apt verifies with gpgv or sqv). Only the framing and the signatures'
// stated facts are read: signatures are not verified, which gpg would not do
// for a key's origin either, so the expiry and revocation found are what the
// key says of itself (they answer a registry that serves a stale key, not
// one that lies).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sys/clock.h"
#include "internal/sys/result.h"

namespace fenlo::repo {

// A refused key: "not an OpenPGP public key: why" for bytes that are not
// one, "not a usable repository key: why" for a key that may not be used.
inline const sys::ErrorKind ErrNotAKey{"repository key refused"};

// The whole armoured answer. A key is a few kilobytes; this leaves room for
// a long-lived key with many signatures, and the download stops here.
inline constexpr size_t MaxKeyBytes = size_t{1} << 20;
// One user ID: a name and an e-mail address take tens of bytes, and GnuPG
// itself makes none longer than 2 KiB; 4 KiB keeps the rare long comment
// and refuses what only fills the keyring.
inline constexpr size_t MaxUserIDBytes = 4096;

// The primary key of a block: its version, the body of its public-key
// packet (from which the fingerprint is computed), when it was made, when
// it expires (none: never) and how many subkeys it has.
struct PublicKey {
  int version = 0;
  std::string packet;
  sys::TimePoint created;
  std::optional<sys::TimePoint> expires;
  size_t subkeys = 0;
};

// The one key of an armoured public key block, usable at `now`; an error of
// kind ErrNotAKey for anything else.
//
// Expiry is that of the key's newest signature over the key itself or one
// of its user IDs (by its signature creation time): its key expiration time
// subpacket, counted from the key's creation, or none. These are the key's
// self-signatures in what registries serve; who made a signature is not
// checked, as that takes the fingerprint and so libcrypto, so a later
// certification by another key would hide the expiry. A signature that
// revokes the key refuses it wherever it stands.
sys::Result<PublicKey> ParsePublicKey(std::string_view armoured, sys::TimePoint now);

// The fingerprint of that key, upper-case hex as gpg prints it.
sys::Result<std::string> KeyFingerprint(std::string_view armoured, sys::TimePoint now);

}  // namespace fenlo::repo
