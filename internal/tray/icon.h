#pragma once
// The tray icon: PNG bytes decoded into the pixmap form the status-notifier
// protocol carries (ARGB32, each pixel's bytes A, R, G, B in that order).
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/sys/result.h"

namespace fenlo::tray {

struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;  // width * height * 4 bytes, row by row
};

// Decodes a PNG of any colour type; errors begin "tray: icon: ".
sys::Result<Pixmap> DecodePNG(std::string_view png);

// The built-in icon, embedded at build time.
std::string_view BuiltinIcon();

}  // namespace fenlo::tray
