/*
 * Checks the image functions on pictures made in memory and the filter for what may be opened
 * externally. A synthetic gradient is encoded with libpng, decoded by the code under test and
 * compared byte for byte, then shrunk and probed at pixels whose values follow from the gradient's
 * formula. Broken, empty and zero-sized input has to come back as an error.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "platform/window/image.hpp"
#include "platform/window/open_url.hpp"

namespace win = platform::window;

namespace {

std::vector<std::uint8_t> encode_png(const win::Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Called without an output buffer, libpng reports the bytes needed; the second call then writes
  // them and updates `size`. A row stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A 1024 × 1024 icon-like picture: a horizontal gradient of green with a
// transparent border, as the application icon has.
win::Image gradient(int size) {
  win::Image image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      bool border = x < size / 16 || y < size / 16 || x >= size - size / 16 || y >= size - size / 16;
      p[0] = 20;
      // Runs from 0 in the first column to 255 in the last. `size` must be at least 2, or this
      // divides by zero.
      p[1] = static_cast<std::uint8_t>(x * 255 / (size - 1));
      p[2] = 90;
      p[3] = border ? 0 : 255;
    }
  return image;
}

}  // namespace

TEST(ImageTest, APngDecodesToStraightRgbaAndShrinksWithLanczos3) {
  win::Image source = gradient(1024);
  auto decoded = win::decode_png(encode_png(source));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, source);

  auto icon = win::resize_lanczos3(*decoded, 64, 64);
  ASSERT_TRUE(icon) << icon.error().message;
  ASSERT_EQ(icon->width, 64);
  ASSERT_EQ(icon->rgba.size(), 64u * 64u * 4u);
  auto px = [&](int x, int y) { return &icon->rgba[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "the transparent corner stays transparent";
  EXPECT_EQ(px(32, 32)[3], 255);
  EXPECT_NEAR(px(32, 32)[0], 20, 1) << "colour under full alpha is kept";
  EXPECT_NEAR(px(32, 32)[2], 90, 1);
  // The gradient still rises across the inside of the icon.
  for (int x = 8; x < 56; ++x) EXPECT_LT(px(x, 32)[1], px(x + 1, 32)[1]) << x;
  // One icon pixel covers 16 source columns, so column 32 covers 512 to 527, whose middle has a
  // green of about 129. The integer formula gives 127 for the left edge, plus 2 for the half
  // pixel. The columns compared above stay clear of the border, which is 1024 / 16 = 64 source
  // pixels or 4 icon pixels wide.
  EXPECT_NEAR(px(32, 32)[1], 32 * 16 * 255 / 1023 + 2, 4);
}

TEST(ImageTest, BrokenInputIsAnErrorNotACrash) {
  std::vector<std::uint8_t> junk{0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(win::decode_png(junk));
  EXPECT_FALSE(win::decode_png({}));
  auto png = encode_png(gradient(64));
  // Half a file still has a valid signature and header, so the error has to come from the missing
  // image data.
  png.resize(png.size() / 2);
  EXPECT_FALSE(win::decode_png(png));
  EXPECT_FALSE(win::resize_lanczos3(win::Image{}, 64, 64));
  EXPECT_FALSE(win::resize_lanczos3(gradient(16), 0, 64));
}

TEST(OpenUrlTest, OnlyLinksAndAbsolutePathsAreHandedToTheOpener) {
  EXPECT_TRUE(win::openable("https://example.org/tx/abc"));
  EXPECT_TRUE(win::openable("http://127.0.0.1:8080/"));
  EXPECT_TRUE(win::openable("mailto:someone@example.org"));
  EXPECT_TRUE(win::openable("/home/user/.config/Claude/claude_desktop_config.json"));
  EXPECT_FALSE(win::openable("--help"));
  EXPECT_FALSE(win::openable("javascript:alert(1)"));
  EXPECT_FALSE(win::openable("relative/path"));
  EXPECT_FALSE(win::openable("https://example.org/\nsecond-line"));
  EXPECT_FALSE(win::openable("https://"));
  EXPECT_FALSE(win::open_url("-x"));
}
