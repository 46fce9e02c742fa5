#include "internal/tray/icon.h"

#include <png.h>

#include <string>

namespace fenlo::tray {

// Larger icons would only cost memory on every host that caches them.
constexpr uint32_t kMaxSide = 1024;

sys::Result<Pixmap> DecodePNG(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return sys::Error(std::string("tray: icon: ") + image.message);
  }
  if (image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return sys::Error("tray: icon: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                      " is larger than " + std::to_string(kMaxSide) + " pixels a side");
  }
  // libpng's ARGB format lays each pixel out as the bytes A, R, G, B, which
  // is exactly ARGB32 in network byte order.
  image.format = PNG_FORMAT_ARGB;
  Pixmap out;
  out.width = static_cast<int32_t>(image.width);
  out.height = static_cast<int32_t>(image.height);
  out.argb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.argb.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return sys::Error("tray: icon: " + message);
  }
  return out;
}

}  // namespace fenlo::tray
