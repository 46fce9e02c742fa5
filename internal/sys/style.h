#pragma once
// Terminal styling: bold, underline and a foreground colour given as a
// 256-colour palette index in decimal text ("212"); indexes 0-15 use the
// basic SGR codes so they follow the terminal's own theme.
//
// Written by hand: Debian packages no C++ styling library, and fmt's colour
// support cannot decide about terminals. Colour is used only when the stream
// is a terminal, NO_COLOR is unset and TERM is set and not "dumb" in the
// environment given.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/sys/environment.h"

#include "internal/sys/environment.h"

namespace fenlo::sys {

enum class ColorMode { kPlain, kColor };

// Whether the stream is a terminal.
bool IsTerminal(std::FILE* stream);

// The mode for a stream, decided from its file descriptor and the environment.
ColorMode DetectColorMode(std::FILE* stream, const Environment& env);

class Style {
 public:
  explicit Style(ColorMode mode) : mode_(mode) {}

  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Underline(bool on = true) { underline_ = on; return *this; }
  Style& Foreground(std::string color) { fg_ = std::move(color); return *this; }

  // The text wrapped in the style's escape sequences, or the text unchanged
  // in plain mode or when the style sets nothing.
  [[nodiscard]] std::string Render(std::string_view text) const;

 private:
  ColorMode mode_;
  bool bold_ = false;
  bool underline_ = false;
  std::string fg_;
};

}  // namespace fenlo::sys
