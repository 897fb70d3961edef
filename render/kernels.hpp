// The renderer's pixel loop: it draws rows of the plan view of a polar grid, 1200 x 1200 RGBA.
// It is built once for any CPU and, on x86-64, once more for x86-64-v3 CPUs, chosen per call;
// both copies write the same bytes. The pictures and set_pixel are render/render.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quilvane/polar_grid.hpp"

namespace quilvane {

// All the copies see of the grid: the start of each row's cells, in row order, and whether the
// row was written (render/disc.hpp has the mirror images). A row that was not shows no data
// wherever it is read, so its cells pointer may point to any row of no data. Plain arrays,
// which no copy reads through a function.
struct GridRows {
    const float* cells[kAzimuthRows];
    std::uint8_t written[kAzimuthRows];  // 0 or 1
    std::uint8_t image_written[4];       // whether any row that a mirror image shows was, by index
};
GridRows grid_rows(const PolarGrid& grid);

// Each writes every byte of image rows first to first + count - 1 (below 1200), row first + k
// at out + k * stride (at least kImageStride): the disc's pixels, and zero around it.
void draw_disc_rows_portable(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out,
                             std::size_t stride);
#if QUILVANE_X86_64_KERNELS
void draw_disc_rows_x86_64_v3(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out,
                              std::size_t stride);  // needs x86-64-v3
#endif

// The x86-64-v3 copy where the build has it and the CPU runs it, the portable copy elsewhere.
void draw_disc_rows(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out, std::size_t stride);

}  // namespace quilvane
