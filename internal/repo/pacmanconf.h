#pragma once
// Whether pacman's configuration declares a repository section, read the
// way pacman reads it: everything from a '#' on is a comment, white space
// around a line is dropped, and an `Include = PATTERN` line reads every file
// the glob pattern names (nested up to pacman's limit of ten files deep). A
// section declared twice stops every pacman command, so the agent adds its
// section only when pacman would not see one already.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::repo {

// A line as pacman sees it: the comment cut, white space trimmed.
std::string_view meaningful(std::string_view line);

// Whether text itself (its Includes aside) has a line declaring [name].
bool hasSection(std::string_view text, std::string_view name);

// Whether conf, the text of the configuration file at path, or a file it
// includes declares [name]. An included file that cannot be read is an
// error, as it is for pacman: "read PATH: cause".
sys::Result<bool> DeclaresSection(sys::FileSystem& files, const std::string& path, std::string_view conf,
                                  std::string_view name);

// The paths a glob pattern names, sorted, as glob(3) finds them (a leading
// dot is matched only by a dot); the pattern itself when none is found.
std::vector<std::string> expandGlob(sys::FileSystem& files, const std::string& pattern);

}  // namespace fenlo::repo
