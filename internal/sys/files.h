#pragma once
// TRANSITIONAL: the old free file functions over RealFileSystem, kept only
// while modules move onto the FileSystem seam. Removed with the last caller.
#include <sys/stat.h>

#include "internal/sys/filesystem.h"

namespace fenlo::sys {

inline Result<std::string> ReadFile(const std::string& path) { return RealFileSystem().ReadFile(path); }
inline Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return RealFileSystem().WriteFile(path, data, mode);
}
inline Status MkdirAll(const std::string& path) { return RealFileSystem().MkdirAll(path); }
inline Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode,
                            Durability durability = Durability::kNoSync) {
  return RealFileSystem().AtomicReplace(path, data, mode, durability);
}
inline Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return st;
}
inline bool FileExists(const std::string& path) { return RealFileSystem().Exists(path); }

}  // namespace fenlo::sys
