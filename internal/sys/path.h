#pragma once
// Path arithmetic on strings; touches nothing on disk.
#include <string>
#include <string_view>

namespace fenlo::sys {

// The directory part of a path ("/a/b" -> "/a", "b" -> ".").
std::string Dir(const std::string& path);
// The last element of a path ("/a/b" -> "b").
std::string Base(const std::string& path);
// dir + "/" + name with exactly one separator between them.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace fenlo::sys
