#pragma once
// A key and its certificate on disk as one unit. A replacement writes both
// to temporary files of its own (flushed), renames the key into place, then
// the certificate, then flushes the directory. A kill between the two
// renames leaves a new key beside the old certificate with the new
// certificate complete in its temporary file; LoadPair finishes such a
// replacement instead of failing forever.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/certs/keypair.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::certs {

// Key 0600, certificate 0644; the directory is created when missing.
sys::Status WritePair(sys::FileSystem& fs, const std::string& keyPath, std::string_view keyPEM,
                      const std::string& certPath, std::string_view certPEM);

// How long a writer of the key pairs waits for another (a rotation over a
// slow server can take a minute) before giving up.
inline constexpr std::chrono::seconds PairLockWait{90};

// The lock every writer of the key pairs in tlsDir holds for its whole
// read-sign-write (rotation in `fenlo rotate` and the daemon, enrolment),
// so two never interleave. None when the directory does not exist yet:
// there is no pair to protect.
sys::Result<std::unique_ptr<sys::FileLock>> LockPairs(sys::FileSystem& fs, const std::string& tlsDir,
                                                      std::chrono::milliseconds wait = PairLockWait);

// KeyPair::Load, finishing an interrupted WritePair when the key and the
// certificate disagree and a completed temporary file of either half
// matches the other. When none does, the error keeps ErrKeyMismatch.
sys::Result<KeyPair> LoadPair(sys::FileSystem& fs, const std::string& certPath, const std::string& keyPath);

}  // namespace fenlo::certs
