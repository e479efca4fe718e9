/*
 * Decodes PNG bytes into straight RGBA and scales such images with pixman. Both entry points hold
 * the pixel count to one limit before they allocate pixel buffers, and report failures through
 * their result. The resize packs pixels into premultiplied 32-bit words, composites once through a
 * scaled and filtered source, then divides the alpha back out.
 */
#include "platform/window/image.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <pixman.h>
#include <png.h>

namespace platform::window {

namespace {

// Far above any icon, low enough that a hostile header cannot make us
// allocate gigabytes.
constexpr std::uint64_t kMaxPixels = 1ull << 26;

// The sides are tested for being positive first, so the casts to unsigned cannot wrap. The byte
// count must match exactly: a 2x3 image needs 24 bytes.
bool valid_size(const Image& image) {
  return image.width > 0 && image.height > 0 &&
         static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) <= kMaxPixels &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

}  // namespace

rt::Result<Image> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return rt::fail(fmt::format("PNG header: {}", image.message));
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaxPixels) {
    // libpng still holds its read state between the header and the pixels, so leaving early has to
    // free it.
    png_image_free(&image);
    return rt::fail(fmt::format("PNG of {}x{} is too large", image.width, image.height));
  }
  // Asking for RGBA makes libpng convert palette, grey and 16-bit files, so the rest sees four
  // 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return rt::fail(fmt::format("PNG data: {}", message));
  }
  return out;
}

rt::Result<Image> resize_lanczos3(const Image& source, int width, int height) {
  if (!valid_size(source)) return rt::fail("resize: the source image is empty or malformed");
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels)
    return rt::fail(fmt::format("resize: bad target size {}x{}", width, height));

  // pixman filters premultiplied pixels: straight alpha would bleed the
  // colour of transparent pixels into the edges.
  const std::size_t n = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height);
  std::vector<std::uint32_t> src(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &source.rgba[i * 4];
    std::uint32_t a = p[3];
    // Rounds to the nearest step: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
    auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    src[i] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
  }
  std::vector<std::uint32_t> dst(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));

  // pixman works directly on the memory of src and dst, so both vectors must keep their size and
  // outlive these images.
  pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8r8g8b8, source.width, source.height, src.data(),
                                                  source.width * 4);
  pixman_image_t* to = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, dst.data(), width * 4);
  if (!from || !to) {
    if (from) pixman_image_unref(from);
    if (to) pixman_image_unref(to);
    return rt::fail("resize: pixman could not make the images");
  }
  // The scales map target pixels to source pixels (above 1 when shrinking);
  // the Lanczos3 kernel is sampled at the target's pixel size.
  const double sx = static_cast<double>(source.width) / width;
  const double sy = static_cast<double>(source.height) / height;
  // Shrinking 256 pixels to 64 gives a scale of 4: target pixel 10, centred at 10.5, samples
  // around source position 42.
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(from, &transform);
  int count = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
  bool filtered = params && pixman_image_set_filter(from, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
  // The image keeps its own copy of the parameters, so they can be freed whether or not the filter
  // was accepted.
  std::free(params);
  if (!filtered) {
    pixman_image_unref(from);
    pixman_image_unref(to);
    return rt::fail("resize: pixman refused the Lanczos3 filter");
  }
  // The kernel reaches past the border. Repeating the edge pixels keeps transparent black from
  // being mixed in and fading the outer rows.
  pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, width, height);
  pixman_image_unref(from);
  pixman_image_unref(to);

  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(dst.size() * 4);
  for (std::size_t i = 0; i < dst.size(); ++i) {
    std::uint32_t px = dst[i];
    std::uint32_t a = px >> 24;
    auto straight = [a](std::uint32_t c) -> std::uint8_t {
      if (a == 0) return 0;
      // Lanczos overshoots near sharp edges, so a colour can come out above its alpha: 130 at
      // alpha 128 gives 259, which is clamped to 255.
      std::uint32_t v = (c * 255 + a / 2) / a;
      return static_cast<std::uint8_t>(v > 255 ? 255 : v);
    };
    out.rgba[i * 4 + 0] = straight((px >> 16) & 0xFF);
    out.rgba[i * 4 + 1] = straight((px >> 8) & 0xFF);
    out.rgba[i * 4 + 2] = straight(px & 0xFF);
    out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

}  // namespace platform::window
