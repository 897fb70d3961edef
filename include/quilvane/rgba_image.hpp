// The rendered picture handed from the renderer to the PNG writer.
#pragma once

#include <cstddef>
#include <vector>

namespace quilvane {

inline constexpr int kImageSize = 1200;      // width and height in pixels
inline constexpr int kChannels = 4;          // red, green, blue, alpha
inline constexpr std::size_t kImageStride = std::size_t{kImageSize} * kChannels;
inline constexpr std::size_t kImageBytes = kImageStride * kImageSize;

// Rows top to bottom, pixels left to right, 4 bytes each; zero when created.
using RgbaImage = std::vector<unsigned char>;

}  // namespace quilvane
