// The renderer's pixel loop for x86-64-v3 CPUs (AVX2), built with -march=x86-64-v3 on x86-64
// only. Nothing here may run before the CPU check (render/render.cpp), so this unit holds the
// loop and nothing else.
#include "render/kernels.hpp"
#include "render/kernels.inc"

namespace quilvane {
namespace {

constexpr int kX86_64V3Lanes = 8;  // 32-byte vectors

}  // namespace

void x86_64_v3::draw_disc_rows(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out,
                               std::size_t stride) {
    draw_disc_copy<kX86_64V3Lanes>(grid, first, count, out, stride);
}

}  // namespace quilvane
