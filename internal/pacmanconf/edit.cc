/*
 * Adds a section to pacman's configuration and takes it out again by matching bytes, not by
 * parsing. Addition settles the exact text, Append writes it after the current content, and
 * RemoveSection later looks for that same text in entry.Written. The string given to Append and
 * the one recorded must therefore be identical, or removal finds nothing and leaves the file as it
 * is.
 */
#include <fmt/format.h>

#include "internal/pacmanconf/detail.h"
#include "internal/pacmanconf/pacmanconf.h"
#include "internal/sys/text.h"

namespace fenlo::pacmanconf {
namespace {

using Outcome = ledger::Undone::Outcome;

// The replacement pacman reads: whole, through a link, the file's own mode
// and owner kept.
sys::Status replace(sys::FileSystem& files, const std::string& path, std::string_view text) {
  return files.AtomicReplace(path, text,
                             {.mode = 0644, .modeRule = sys::ModeRule::kKeep, .links = sys::Links::kFollow});
}

// "[fenloarch]" for the detail lines: the first header in the text.
std::string headerOf(std::string_view written) {
  // The text may open with blank lines and comments, so lines are skipped until one starts with
  // '['. A comment after the header is cut off by meaningful.
  for (std::string_view line : sys::Split(written, '\n')) {
    if (std::string_view m = detail::meaningful(line); m.starts_with('[')) return std::string(m);
  }
  return "the agent's section";
}

}  // namespace

std::string Addition(std::string_view conf, std::string_view section) {
  // "[options]" with no final line feed and the section "[x]\n" give "\n[x]\n"; without the added
  // feed, pacman would read the single line "[options][x]".
  if (!conf.empty() && !conf.ends_with('\n')) return "\n" + std::string(section);
  return std::string(section);
}

sys::Status Append(sys::FileSystem& files, const std::string& path, std::string_view conf,
                   std::string_view addition) {
  // conf becomes the file's new beginning, so it must be the current content of path: whatever it
  // lacks is gone after the write.
  return replace(files, path, std::string(conf) + std::string(addition));
}

std::optional<std::string> detail::Without(std::string_view conf, std::string_view written) {
  // rfind finds an empty string at the end of any text, which would pass for a successful removal.
  if (written.empty()) return std::nullopt;
  const size_t at = conf.rfind(written);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = conf.substr(0, at);
  const std::string_view after = conf.substr(at + written.size());
  std::string text(before);
  // Lines written after the section by someone else stay lines of their own.
  const bool joins = written.find('\n') != std::string_view::npos && !before.empty() && !before.ends_with('\n') &&
                     !after.empty() && !after.starts_with('\n');
  // "[options]" + "\n[x]\n" + "[custom]\n" without its middle part would read "[options][custom]";
  // the feed keeps the two headers on separate lines.
  if (joins) text += '\n';
  text += after;
  return text;
}

sys::Result<ledger::Undone> RemoveSection(const sys::Host& host, const ledger::Entry& entry) {
  const std::string& path = entry.Target;
  if (entry.kind != ledger::Kind::kSection) return sys::Error("pacman.conf: not a section entry: " + path);
  const std::string header = headerOf(entry.Written);
  sys::Result<std::string> conf = Read(host.files, path);
  if (!conf && conf.error().Is(sys::ErrNotExist)) {
    return ledger::Undone{Outcome::kNothing, fmt::format("{} is gone, and {} with it", path, header)};
  }
  if (!conf) return std::move(conf).error();
  std::optional<std::string> without = detail::Without(*conf, entry.Written);
  // Pending matters only once the text is missing: a begun entry whose text did reach the file is
  // removed like any other.
  if (!without && !entry.Pending.empty()) {
    return ledger::Undone{Outcome::kNothing, fmt::format("{} was never added to {}", header, path)};
  }
  if (!without) {
    return ledger::Undone{Outcome::kLeft, fmt::format("{} in {} was changed since; left in place", header, path)};
  }
  TRY(replace(host.files, path, *without).wrap_error("remove " + header + " from " + path));
  return ledger::Undone{Outcome::kDone, fmt::format("removed {} from {}", header, path)};
}

}  // namespace fenlo::pacmanconf
