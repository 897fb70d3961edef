// The renderer's quadrant tables, generated at build time by make_azimuth_rows with the float
// chain of render/disc.hpp and the build's own atan2f and sqrtf: read-only data, laid out and
// decoded as render/disc.hpp says.
#pragma once

#include <cstdint>

#include "render/disc.hpp"

namespace quilvane {

extern const std::uint16_t kQuadrantAzimuthRows[kQuadrantPixels];
extern const std::uint16_t kQuadrantGates[kQuadrantPixels];

}  // namespace quilvane
