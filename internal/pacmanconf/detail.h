#pragma once
// For the pacmanconf module's own files and its tests; other modules use
// pacmanconf.h.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/filesystem.h"

namespace fenlo::pacmanconf::detail {

// The most a file pacman reads may hold.
inline constexpr size_t FileLimit = 1 << 20;

// A line as pacman sees it: the comment cut, white space trimmed.
std::string_view meaningful(std::string_view line);

// Whether text itself (its Includes aside) has a line declaring [name].
bool hasSection(std::string_view text, std::string_view name);

// The paths a glob pattern names, sorted, as glob(3) finds them (a leading
// dot is matched only by a dot); the pattern itself when none is found.
std::vector<std::string> expandGlob(sys::FileSystem& files, const std::string& pattern);

// conf without the last occurrence of written, or nothing when written is
// not in it. A line feed is kept where taking written out would join the
// line before it to the line after it.
std::optional<std::string> Without(std::string_view conf, std::string_view written);

}  // namespace fenlo::pacmanconf::detail
