#pragma once
// The end of a certificate's validity, read straight from its DER bytes.
//
// Written by hand rather than with OpenSSL for the same reason as the PEM
// reader: the status snapshot needs this one date, and the tray that shows
// it should not load libcrypto for it. It walks the certificate's outer
// structure strictly (definite lengths, the fields of a certificate in their
// order, nothing after the signature) without looking inside names, keys or
// extensions, and reads the time in every form OpenSSL accepts for it.
#include <cstdint>
#include <string_view>

#include "internal/sys/clock.h"
#include "internal/sys/result.h"

namespace fenlo::certs {

// The end of validity in whole seconds since the epoch; bytes after the
// certificate are not looked at. Fails with "certs: malformed certificate"
// or "certs: invalid time".
sys::Result<int64_t> ReadNotAfter(std::string_view der);

// Seconds since the epoch as a clock time, clamped to the clock's range
// (years before 1678 or after 2262), so that a certificate valid "forever"
// compares as later than any deadline.
sys::TimePoint ClockTimeFromUnix(int64_t seconds);

}  // namespace fenlo::certs
