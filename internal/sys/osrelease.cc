/*
 * Turns os-release text into an ID with its ID_LIKE list, and that into one package family.
 * ReadOSRelease picks the file and hands its text to ParseOSRelease, whose result FamilyOf
 * compares with a fixed table of names. Nothing is remembered between calls, so each ReadOSRelease
 * call reads the file system again.
 */
#include "internal/sys/osrelease.h"

#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

// The shell-like value of an os-release assignment.
std::string unquote(std::string_view value) {
  // Needs two characters, so that a lone quote is not taken as both the opening and the closing
  // one.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the next character kept as it is, so a\"b gives a"b; a backslash
    // at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

DistroFamily familyOfName(std::string_view id) {
  if (id == "arch") return DistroFamily::kArch;
  if (id == "debian" || id == "ubuntu") return DistroFamily::kDebian;
  if (id == "fedora" || id == "rhel" || id == "centos" || id == "rocky" || id == "almalinux") {
    return DistroFamily::kFedora;
  }
  return DistroFamily::kUnknown;
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease release;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSpace(line);
    const size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    if (key == "ID") {
      release.ID = unquote(line.substr(equals + 1));
    } else if (key == "ID_LIKE") {
      // A later ID_LIKE replaces the earlier list instead of adding to it.
      release.IDLike.clear();
      const std::string words = unquote(line.substr(equals + 1));
      for (std::string_view word : Split(words, ' ')) {
        if (!word.empty()) release.IDLike.emplace_back(word);
      }
    }
  }
  return release;
}

Result<OSRelease> ReadOSRelease(FileSystem& files) {
  Result<std::string> text = files.ReadFile("/etc/os-release");
  if (!text) {
    Result<std::string> lib = files.ReadFile("/usr/lib/os-release");
    if (!lib) return std::move(text).error();
    // Replaced only once the second read has worked, so the first error is still there to return.
    text = std::move(lib);
  }
  return ParseOSRelease(*text);
}

DistroFamily FamilyOf(const OSRelease& release) {
  if (DistroFamily family = familyOfName(release.ID); family != DistroFamily::kUnknown) return family;
  for (const std::string& like : release.IDLike) {
    if (DistroFamily family = familyOfName(like); family != DistroFamily::kUnknown) return family;
  }
  return DistroFamily::kUnknown;
}

}  // namespace fenlo::sys
