#pragma once
// The check every trust anchor passes before it reaches the system store.
// Distribution tools copy an anchor file into the system bundle as it
// stands, so a second certificate in it is trusted as well, and a broken
// block stops the whole bundle from loading. An anchor is therefore exactly
// one self-signed CA certificate, valid now, with a key and a signature
// digest no weaker than today's floor, and what is written is that
// certificate re-encoded, never the bytes as they came.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/sys/clock.h"
#include "internal/sys/error.h"
#include "internal/sys/result.h"

namespace fenlo::certs {

// An answer that may not become an anchor.
inline const sys::ErrorKind ErrAnchorRefused{"trust anchor refused"};

// A CA certificate is a few kilobytes; anything near this is something else.
inline constexpr size_t MaxAnchorBytes = size_t{64} * 1024;

// The floor of an anchor's strength: the key sizes and digests OpenSSL's
// security level 2 asks for, except that curves below 256 bits (P-224,
// which that level takes) are refused too.
inline constexpr int MinAnchorRSABits = 2048;
inline constexpr int MinAnchorECBits = 256;

// The one certificate of `answer` as a PEM block, when the answer holds
// exactly one PEM block (text around it is dropped), a CERTIFICATE whose
// DER is one X.509 certificate with basic constraints CA:TRUE, valid at
// `now`, whose key is RSA of at least MinAnchorRSABits, elliptic-curve of at
// least MinAnchorECBits, Ed25519 or Ed448, whose signature uses SHA-256 or a
// stronger digest (or is EdDSA), whose issuer is its subject and whose
// signature verifies with its own key. Otherwise "certs: anchor refused:
// WHY" (ErrAnchorRefused), WHY naming the key size or digest found.
sys::Result<std::string> CheckTrustAnchor(std::string_view answer, sys::TimePoint now);

}  // namespace fenlo::certs
