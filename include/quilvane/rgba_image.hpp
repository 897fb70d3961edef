// The rendered picture handed from the renderer to the PNG writer.
#pragma once

#include <cstddef>
#include <cstring>

#include "quilvane/page_buffer.hpp"

namespace quilvane {

inline constexpr int kImageSize = 1200;  // width and height in pixels
inline constexpr int kChannels = 4;      // red, green, blue, alpha
inline constexpr std::size_t kImageStride = std::size_t{kImageSize} * kChannels;
inline constexpr std::size_t kImageBytes = kImageStride * kImageSize;

// Rows top to bottom, pixels left to right, 4 bytes each: one contiguous run of kImageBytes
// bytes, zero when created. Its pages come fresh from the kernel (huge ones where offered), so
// that the renderer writes it without thousands of page faults and nothing clears it twice.
class RgbaImage {
public:
    RgbaImage() : bytes_(kImageBytes, PageSize::huge) {}

    unsigned char* data() noexcept { return bytes_.data(); }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }

    unsigned char* begin() noexcept { return data(); }
    unsigned char* end() noexcept { return data() + size(); }
    const unsigned char* begin() const noexcept { return data(); }
    const unsigned char* end() const noexcept { return data() + size(); }

    unsigned char& operator[](std::size_t i) noexcept { return bytes_.data()[i]; }
    const unsigned char& operator[](std::size_t i) const noexcept { return bytes_.data()[i]; }

    friend bool operator==(const RgbaImage& a, const RgbaImage& b) noexcept {
        return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }

private:
    PageBuffer bytes_;
};

}  // namespace quilvane
