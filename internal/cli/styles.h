#pragma once
// Output styles and status marks shared by the commands. Built once at start
// for standard output; the marks are rendered then and reused as plain text.
#include <string>

#include "internal/sys/style.h"

namespace fenlo::cli {

struct Styles {
  sys::Style headerStyle;
  sys::Style dimStyle;
  sys::Style successStyle;
  sys::Style failureStyle;
  std::string arrowMark;
  std::string tickMark;
  std::string crossMark;
};

Styles NewStyles(sys::ColorMode mode);

}  // namespace fenlo::cli
