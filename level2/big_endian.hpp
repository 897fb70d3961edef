// Big-endian field reads from radar data, assembled byte by byte so any offset is fine.
#pragma once

#include <bit>
#include <cstdint>

namespace quilvane {

inline std::uint16_t read_u16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t read_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline float read_f32(const unsigned char* p) { return std::bit_cast<float>(read_u32(p)); }

}  // namespace quilvane
