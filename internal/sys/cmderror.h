#pragma once
// What the error of a failed command says. RealRunner::Run puts the end of
// a failed program's standard error after its exit status (unless standard
// error is part of the captured output, Capture::kCombined): the program's
// own explanation ("Unit x.service not found.") is what a reader of the
// error needs most, and every caller of the runner gets it this way.
#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/sys/result.h"

namespace fenlo::sys {

// At most this much of a failed program's standard error goes into its
// error: the end, where programs put their final complaint.
inline constexpr size_t kStderrInError = 512;

// failure with stderrText appended in parentheses: trimmed, lines joined
// with "; ", control characters escaped and cut to its last kStderrInError
// bytes, so the error stays one line that is safe on a terminal
// ("exit status 5 (Unit x.service not found.)"). The kind stays; empty
// stderrText, or success, leaves the status as it is.
Status WithStderr(Status failure, std::string_view stderrText);

// The exit code of a program that ended with one ("exit status N", with or
// without its standard error after it), or nothing for any other error.
std::optional<int> ExitCode(const Error& err);

}  // namespace fenlo::sys
