// The files the executable carries, compiled in at build time from
// src/assets/: the window icon and the application stylesheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane::assets {

extern const std::uint8_t icon_png[];
extern const std::size_t icon_png_size;
extern const std::uint8_t app_css[];
extern const std::size_t app_css_size;

// The 1024 by 1024 RGBA PNG of the application icon.
inline std::span<const std::uint8_t> icon() { return {icon_png, icon_png_size}; }

// The whole application stylesheet.
inline std::string_view stylesheet() { return {reinterpret_cast<const char*>(app_css), app_css_size}; }

}  // namespace tolvane::assets
