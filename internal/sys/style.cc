/*
 * Decides whether a stream gets escape sequences and builds them. A caller passes the mode from
 * DetectColorMode to a Style, whose setters only record attributes; Render then joins their codes
 * into one sequence and ends it with a reset.
 */
#include "internal/sys/style.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace fenlo::sys {

bool IsTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) != 0; }

ColorMode DetectColorMode(std::FILE* stream, const Environment& env) {
  if (!IsTerminal(stream)) return ColorMode::kPlain;
  if (env.Get("NO_COLOR")) return ColorMode::kPlain;
  const std::string term = env.Value("TERM");
  if (term.empty() || term == "dumb") return ColorMode::kPlain;
  return ColorMode::kColor;
}

std::string Style::Render(std::string_view text) const {
  if (mode_ == ColorMode::kPlain) return std::string(text);
  std::string codes;
  auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (bold_) add("1");
  if (underline_) add("4");
  int index = -1;
  if (!fg_.empty()) {
    auto [ptr, ec] = std::from_chars(fg_.data(), fg_.data() + fg_.size(), index);
    // The whole string must parse, so "12x" counts as no colour, as does "256"; other attributes
    // still apply.
    if (ec != std::errc() || ptr != fg_.data() + fg_.size() || index < 0 || index > 255) index = -1;
  }
  if (index >= 0 && index < 8) {
    add(std::to_string(30 + index));
  } else if (index >= 8 && index < 16) {
    // Bright colours start at 90: index 9 gives 90 + 9 - 8 = 91.
    add(std::to_string(90 + index - 8));
  } else if (index >= 16) {
    add("38;5;" + std::to_string(index));
  }
  if (codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace fenlo::sys
