// The portable build of the renderer's pixel loop, and the table of the loop's builds.
#include "render/kernels.hpp"
#include "render/kernels.inc"

namespace quilvane {
namespace {

constexpr int kPortableLanes = 4;  // 16-byte vectors, which every CPU with vectors has

void draw_disc_rows_portable(const GridRows& grid, std::size_t first, std::size_t count, unsigned char* out,
                             std::size_t stride) {
    draw_disc_copy<kPortableLanes>(grid, first, count, out, stride);
}

constexpr KernelTables<DiscKernels> kTables = {
    {draw_disc_rows_portable},
#if QUILVANE_X86_64_KERNELS
    {x86_64_v3::draw_disc_rows},
#endif
};

}  // namespace

const DiscKernels& disc_kernels(KernelSet set) { return kernels_of(kTables, set); }

}  // namespace quilvane
