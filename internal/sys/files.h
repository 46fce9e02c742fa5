#pragma once
// Whole-file helpers over POSIX calls, with errno turned into Error values
// ("open /path: No such file or directory", kind ErrNotExist).
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/sys/result.h"

namespace fenlo::sys {

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates path; mode applies only when the file is created and
// is subject to the umask, as with open(2).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates path and every missing parent with mode 0755 (subject to umask).
Status MkdirAll(const std::string& path);

enum class Durability { kNoSync, kSync };

// Writes data to "path.tmp", optionally flushes it to stable storage, and
// renames it over path, so readers see the old or the new content and never
// a half-written file. The temporary file is removed on any failure.
//
// A leftover "path.tmp" from an earlier crash is removed first, so the new
// file always gets `mode` rather than keeping a wider mode from before.
Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode,
                     Durability durability = Durability::kNoSync);

Result<struct stat> Stat(const std::string& path);
bool FileExists(const std::string& path);

// The directory part of a path ("/a/b" -> "/a", "b" -> ".").
std::string Dir(const std::string& path);
// dir + "/" + name with exactly one separator between them.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace fenlo::sys
