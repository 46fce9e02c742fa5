#pragma once
#include <string>

#include "internal/cli/command.h"
#include "internal/doctor/doctor.h"
#include "internal/sys/style.h"

namespace fenlo::cli {

// `fenlo doctor [--json]`: every health check of the machine's fleet
// identity; exits 1 when one failed (warnings allowed).
Command newDoctorCmd(const sys::Host& host, doctor::Options options = {});

}  // namespace fenlo::cli
