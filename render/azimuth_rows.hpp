// The renderer's azimuth table, generated at build time by make_azimuth_rows with the float chain
// of azimuth_row and the build's own atan2f: read-only data, laid out and decoded as
// render/disc.hpp says.
#pragma once

#include <cstdint>

#include "render/disc.hpp"

namespace quilvane {

extern const std::uint16_t kQuadrantAzimuthRows[kQuadrantPixels];

}  // namespace quilvane
