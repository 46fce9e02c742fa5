#pragma once
// For the repo module's own files and its tests; other modules use repo.h.
#include <string>
#include <string_view>

#include "internal/sys/error.h"

namespace fenlo::repo::detail {

// Where the registry serves its signing keys, under PackageRegistryHost.
std::string ArchKeyURL();
std::string DebianKeyURL();

// A program's failure for a reason text: the error alone when the program
// wrote nothing, else "error (trimmed output)".
std::string errMsg(std::string_view output, const sys::Error& err);

}  // namespace fenlo::repo::detail
