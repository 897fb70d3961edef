// The portable build of the bzip2 block decoder: plain C++ for any CPU.
#include "level2/bzip2_blocks.inc"

namespace quilvane {

StreamCounts bzip2_blocks_portable(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                   std::size_t out_size, int level, const Bzip2Workspace& workspace) {
    return decode_blocks(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
