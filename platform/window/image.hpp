// The window icon's pixels: PNG decoding (libpng) and a Lanczos3 resize
// (pixman's separable convolution filter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rt/error.hpp"

namespace platform::window {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

rt::Result<Image> decode_png(std::span<const std::uint8_t> png);
rt::Result<Image> resize_lanczos3(const Image& source, int width, int height);

}  // namespace platform::window
