// The PNG writer: byte for byte the file that stb_image_write's stbi_write_png_to_func writes
// at its defaults (compression level 8, no forced filter, no flip), for any image it takes,
// made with the kernels of png/deflate.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "png/deflate.hpp"
#include "quilvane/picture.hpp"

namespace quilvane {

// A whole PNG file in memory.
class PngFile {
public:
    PngFile(std::unique_ptr<unsigned char[]> bytes, std::size_t size) noexcept
        : bytes_(std::move(bytes)), size_(size) {}
    const unsigned char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

// channels 1 to 4 (grey, grey and alpha, RGB, RGBA), rows stride bytes apart, top row first.
// Throws std::invalid_argument for a shape that stb does not write, std::length_error for an
// image too large for stb's int arithmetic, and std::bad_alloc when memory runs out.
PngFile write_png(const unsigned char* pixels, int width, int height, int channels, std::size_t stride,
                  KernelSet set = best_kernel_set());

// The same file for a picture whose rows are drawn a band at a time as the compressor reaches
// them (and once more from the top should the stream turn to stored blocks), into a buffer of
// about kBandBytes: the whole image never exists.
inline constexpr std::size_t kBandBytes = std::size_t{64} << 10;
PngFile write_png(const Picture& picture, KernelSet set = best_kernel_set());

}  // namespace quilvane
