// The renderer's pixel loop: it draws rows of the plan view of a polar grid, 1200 x 1200 RGBA.
// It is built once for any CPU and, on x86-64, once more for x86-64-v3 CPUs, chosen per call;
// both copies write the same bytes. The pictures and set_pixel are render/render.cpp's.
#pragma once

#include <array>
#include <cstddef>

#include "quilvane/polar_grid.hpp"

namespace quilvane {

// The start of each grid row's cells, in row order: all the copies see of the grid.
using RowCells = std::array<const float*, kAzimuthRows>;
RowCells row_cells(const PolarGrid& grid);

// Each writes every byte of image rows first to first + count - 1 (below 1200), row first + k
// at out + k * stride (at least kImageStride): the disc's pixels, and zero around it.
void draw_disc_rows_portable(const float* const* cells, std::size_t first, std::size_t count, unsigned char* out,
                             std::size_t stride);
#if QUILVANE_X86_64_KERNELS
void draw_disc_rows_x86_64_v3(const float* const* cells, std::size_t first, std::size_t count, unsigned char* out,
                              std::size_t stride);  // needs x86-64-v3
#endif

// The x86-64-v3 copy where the build has it and the CPU runs it, the portable copy elsewhere.
void draw_disc_rows(const RowCells& cells, std::size_t first, std::size_t count, unsigned char* out,
                    std::size_t stride);

}  // namespace quilvane
