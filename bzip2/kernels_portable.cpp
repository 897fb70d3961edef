// The portable build of the bzip2 block decoder, plain C++ for any CPU, and the table of the
// builds of the decoder.
#include "bzip2/kernels.inc"

namespace quilvane {
namespace {

struct Portable {
    using List = ListInMemory;

    static std::uint32_t crc(std::uint32_t reg, const unsigned char* data, std::size_t size) {
        return crc_table(reg, data, size);
    }
};

StreamCounts blocks_portable(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                             int level, const Bzip2Workspace& workspace) {
    return decode_blocks<Portable>(in, in_size, out, out_size, level, workspace);
}

constexpr KernelTables<Bzip2Kernels> kTables = {
    {blocks_portable},
#if QUILVANE_X86_64_KERNELS
    {x86_64_v3::bzip2_blocks},
#endif
};

}  // namespace

const Bzip2Kernels& bzip2_kernels(KernelSet set) { return kernels_of(kTables, set); }

}  // namespace quilvane
