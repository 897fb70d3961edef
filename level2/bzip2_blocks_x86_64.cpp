// The bzip2 block decoder built for x86-64-v3 CPUs (AVX2, BMI2, LZCNT): the same bytes and counts
// as the portable build. Only on x86-64, and nothing here may run before the CPU check
// (level2/bzip2.cpp).
#include "level2/bzip2_blocks.inc"

namespace quilvane {

StreamCounts bzip2_blocks_x86_64_v3(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                    std::size_t out_size, int level, const Bzip2Workspace& workspace) {
    return decode_blocks(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
