// The default icon of the application's windows: the Vellumark mark on its dark ground.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellumark::config {

inline constexpr int kWindowIconSize = 32;  // pixels, square
inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

// RGBA, 4 bytes a pixel, rows from the top; static, so the context refers to it in place.
extern const std::array<uint8_t, kWindowIconBytes> kWindowIconRgba;

}  // namespace vellumark::config
