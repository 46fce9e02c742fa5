/*
 * Builds the shared text styles and the ready-rendered marks for one colour mode.
 */
#include "internal/cli/styles.h"

namespace fenlo::cli {

Styles NewStyles(sys::ColorMode mode) {
  using sys::Style;
  // Filled by position, so the order must follow the fields of Styles; two swapped entries of the
  // same type would still compile.
  return Styles{
      Style(mode).Bold().Foreground("212"),
      Style(mode).Foreground("245"),
      Style(mode).Bold().Foreground("114"),
      Style(mode).Bold().Foreground("204"),
      Style(mode).Foreground("212").Render("→"),
      Style(mode).Foreground("114").Render("✓"),
      Style(mode).Foreground("204").Render("✗"),
  };
}

}  // namespace fenlo::cli
