// The renderer's pixel loop: it draws the disc of a polar grid into a zeroed 1200 x 1200 RGBA
// image. It is built once for any CPU and, on x86-64, once more for x86-64-v3 CPUs, chosen per
// call; both copies write the same bytes. The image itself and set_pixel are render/render.cpp's.
#pragma once

#include <array>

#include "quilvane/polar_grid.hpp"

namespace quilvane {

// The start of each grid row's cells, in row order: all the copies see of the grid.
using RowCells = std::array<const float*, kAzimuthRows>;
RowCells row_cells(const PolarGrid& grid);

// Each writes every pixel of the image (kImageBytes bytes) that lies inside the disc and leaves
// the others as they are.
void draw_disc_portable(const float* const* cells, unsigned char* image);
#if QUILVANE_X86_64_KERNELS
void draw_disc_x86_64_v3(const float* const* cells, unsigned char* image);  // needs x86-64-v3
#endif

// The x86-64-v3 copy where the build has it and the CPU runs it, the portable copy elsewhere.
void draw_disc(const PolarGrid& grid, unsigned char* image);

}  // namespace quilvane
