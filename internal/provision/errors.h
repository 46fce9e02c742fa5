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

}  // namespace fenlo::provision
