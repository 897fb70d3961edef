// The message walk of one decompressed record: Message 31 radials of the lowest cuts write their
// reflectivity into the grid. Everything else in a record is stepped over.
#pragma once

#include <cstdint>
#include <span>

#include "quilvane/polar_grid.hpp"

namespace quilvane {

// record is the whole record buffer (bytes past length read as zero); length is what the
// decompressor produced. Never reads outside record, never allocates, never throws.
void extract_reflectivity(std::span<const unsigned char> record, std::uint64_t length, PolarGrid& grid);

}  // namespace quilvane
