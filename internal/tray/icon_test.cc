/*
 * Checks the PNG decoder against the built-in icon, by its size and two sampled pixels, and
 * against input that has to fail with the decoder's error prefix.
 */
#include "internal/tray/icon.h"

#include <gtest/gtest.h>

namespace fenlo::tray {
namespace {

TEST(TrayIconTest, BuiltinIconDecodesToArgbInNetworkOrder) {
  sys::Result<Pixmap> icon = DecodePNG(BuiltinIcon());
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->width, 128);
  EXPECT_EQ(icon->height, 128);
  // Fatal on a mismatch, because the pixel reads below index into this buffer.
  ASSERT_EQ(icon->argb.size(), 128U * 128U * 4U);
  auto pixel = [&](int x, int y) {
    // Full rows plus the column, times four bytes a pixel: (64, 20) gives (20 * 128 + 64) * 4 =
    // 10496, where its alpha byte sits.
    const size_t at = (static_cast<size_t>(y) * 128 + static_cast<size_t>(x)) * 4;
    return std::vector<uint8_t>(icon->argb.begin() + static_cast<long>(at), icon->argb.begin() + static_cast<long>(at) + 4);
  };
  EXPECT_EQ(pixel(0, 0)[0], 0) << "the corners are transparent";
  // Inside the disc, between ring and triangle: opaque teal, alpha first.
  EXPECT_EQ(pixel(64, 20), (std::vector<uint8_t>{255, 17, 122, 128}));
}

TEST(TrayIconTest, BrokenImagesAreErrors) {
  const std::string_view icon = BuiltinIcon();
  const std::string cases[] = {"", "not a png", std::string(icon.substr(0, icon.size() / 2))};
  for (const std::string& png : cases) {
    SCOPED_TRACE(png.size());
    sys::Result<Pixmap> got = DecodePNG(png);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind("tray: icon: ", 0), 0U) << got.error().text();
  }
}

}  // namespace
}  // namespace fenlo::tray
