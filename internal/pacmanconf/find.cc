/*
 * Answers whether a configuration declares [name], following Include lines from file to file.
 * DeclaresSection starts with text the caller already holds, Declares reads the file first, and
 * both end in the recursive declares, which has expandGlob turn each pattern into paths, loads
 * each with Read and searches it. The search goes depth first in line order and ends at the first
 * match; an include that fails before then ends it with an error.
 */
#include "internal/pacmanconf/pacmanconf.h"

#include "internal/pacmanconf/detail.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "internal/sys/text.h"

namespace fenlo::pacmanconf {
namespace {

// The starting text counts as depth 1, so a file at depth 10 is still searched and one at depth 11
// is an error. This limit is also what ends a file that includes itself.
constexpr int kMaxIncludeDepth = 10;

// The pattern of an "Include = pattern" line, or empty.
std::string_view includePattern(std::string_view line) {
  const size_t eq = line.find('=');
  // Both sides are trimmed, so "Include=x" and "Include = x" give the same pattern. A line with
  // nothing after the '=' gives an empty one, which declares skips.
  if (eq == std::string_view::npos || sys::TrimSpace(line.substr(0, eq)) != "Include") return {};
  return sys::TrimSpace(line.substr(eq + 1));
}

sys::Result<bool> declares(sys::FileSystem& files, const std::string& path, std::string_view text,
                           std::string_view name, int depth) {
  if (depth > kMaxIncludeDepth) return sys::Error(fmt::format("read {}: Include nested too deep", path));
  const std::string header = fmt::format("[{}]", name);
  for (std::string_view raw : sys::Split(text, '\n')) {
    const std::string_view line = detail::meaningful(raw);
    if (line == header) return true;
    const std::string_view pattern = includePattern(line);
    if (pattern.empty()) continue;
    // A pattern that matches nothing comes back as itself, so Read fails on it and the caller gets
    // an error instead of "not declared".
    for (const std::string& included : detail::expandGlob(files, std::string(pattern))) {
      const std::string inner = TRY(Read(files, included));
      if (TRY(declares(files, included, inner, name, depth + 1))) return true;
    }
  }
  return false;
}

bool hasGlobChars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

sys::Result<std::string> Read(sys::FileSystem& files, const std::string& path) {
  sys::Result<std::string> text = files.ReadRegularFile(path, detail::FileLimit);
  // These two say "read PATH: ..." already.
  if (!text && (text.error().Is(sys::ErrNotRegular) || text.error().Is(sys::ErrTooLarge))) return text;
  // The error's kind has to survive the added prefix, since RemoveSection asks the result of Read
  // for ErrNotExist.
  return std::move(text).wrap_error("read " + path);
}

std::string_view detail::meaningful(std::string_view line) {
  // Cut before trimming, so that the blanks between the text and the '#' go too.
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return sys::TrimSpace(line);
}

bool detail::hasSection(std::string_view text, std::string_view name) {
  const std::string header = fmt::format("[{}]", name);
  for (std::string_view line : sys::Split(text, '\n')) {
    if (meaningful(line) == header) return true;
  }
  return false;
}

sys::Result<bool> DeclaresSection(sys::FileSystem& files, const std::string& path, std::string_view conf,
                                  std::string_view name) {
  return declares(files, path, conf, name, 1);
}

sys::Result<bool> Declares(sys::FileSystem& files, const std::string& path, std::string_view name) {
  const std::string conf = TRY(Read(files, path));
  return DeclaresSection(files, path, conf, name);
}

std::vector<std::string> detail::expandGlob(sys::FileSystem& files, const std::string& pattern) {
  if (!hasGlobChars(pattern)) return {pattern};
  // Element by element: a literal one is appended, a pattern is matched
  // against the names in each directory found so far.
  std::vector<std::string> found{pattern.starts_with('/') ? "/" : ""};
  for (std::string_view element : sys::Split(pattern, '/')) {
    // A leading or doubled slash yields an empty element, which names nothing.
    if (element.empty()) continue;
    std::vector<std::string> next;
    for (const std::string& dir : found) {
      const std::string prefix = dir.empty() || dir.ends_with('/') ? dir : dir + "/";
      if (!hasGlobChars(element)) {
        next.push_back(prefix + std::string(element));
        continue;
      }
      sys::Result<std::vector<std::string>> names = files.List(dir.empty() ? "." : dir);
      // A directory that cannot be listed, or a plain file in its place, adds no match and does
      // not stop the others.
      if (!names) continue;
      const std::string glob(element);
      for (const std::string& name : *names) {
        if (::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(prefix + name);
      }
    }
    found = std::move(next);
  }
  if (found.empty()) return {pattern};
  return found;
}

}  // namespace fenlo::pacmanconf
