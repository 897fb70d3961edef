// The portable build of the bzip2 block decoder: plain C++ for any CPU.
#include "level2/bzip2_blocks.inc"

namespace quilvane {
namespace {

struct Portable {
    using List = ListInMemory;

    static std::uint32_t crc(std::uint32_t reg, const unsigned char* data, std::size_t size) {
        return crc_table(reg, data, size);
    }
};

}  // namespace

StreamCounts bzip2_blocks_portable(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                   std::size_t out_size, int level, const Bzip2Workspace& workspace) {
    return decode_blocks<Portable>(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
