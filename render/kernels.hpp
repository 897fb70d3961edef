// The renderer's pixel loop: it draws rows of the plan view of a polar grid, 1200 x 1200 RGBA.
// It is built once for any CPU and, on x86-64, once more for x86-64-v3 CPUs, chosen per call;
// both copies write the same bytes. The pictures and set_pixel are render/render.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quilvane/kernel_set.hpp"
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

struct DiscKernels {
    // Writes every byte of image rows first to first + count - 1 (below 1200), row first + k at
    // out + k * stride (at least kImageStride): the disc's pixels, and zero around it.
    void (*draw_rows)(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out,
                      std::size_t stride);
};

// The kernels of a set; only sets that kernel_set_runs() allows may be asked for.
const DiscKernels& disc_kernels(KernelSet set);

#if QUILVANE_X86_64_KERNELS
namespace x86_64_v3 {
void draw_disc_rows(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out, std::size_t stride);
}  // namespace x86_64_v3
#endif

}  // namespace quilvane
