#pragma once
// Error kinds of the provisioning client. Each error made from an HTTP status
// carries one of these; its text starts with the kind's name, and callers
// test for it with Is() through any wrapping of their own.
#include "internal/sys/error.h"

namespace fenlo::provision {

inline const sys::ErrorKind ErrUnauthorized{"provision: unauthorized"};  // 401
inline const sys::ErrorKind ErrBadRequest{"provision: bad request"};     // 400
inline const sys::ErrorKind ErrConflict{"provision: conflict"};          // 409
inline const sys::ErrorKind ErrServerError{"provision: server error"};   // 500 and above

// Failures before any HTTP answer, by the step that failed. Their texts are
// libcurl's own; the kind tells them apart.
inline const sys::ErrorKind ErrNameLookup{"provision: name lookup failed"};
inline const sys::ErrorKind ErrConnect{"provision: connection failed"};
inline const sys::ErrorKind ErrTLS{"provision: TLS handshake failed"};

}  // namespace fenlo::provision
