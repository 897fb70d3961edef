// The polar reflectivity grid that the decoder fills and the renderer reads.
#pragma once

#include <cstddef>
#include <vector>

namespace quilvane {

inline constexpr std::size_t kAzimuthRows = 3600;  // 0.1-degree rows, clockwise from north
inline constexpr std::size_t kGates = 600;         // range bins per row
inline constexpr float kNoData = -999.0f;          // every cell's value until a radial writes it

// Reflectivity in dBZ. Each row is its own allocation of kGates floats.
struct PolarGrid {
    std::vector<std::vector<float>> rows;

    PolarGrid() : rows(kAzimuthRows, std::vector<float>(kGates, kNoData)) {}
};

}  // namespace quilvane
