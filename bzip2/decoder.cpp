// Our bzip2 decoder's front: the stream header, the stream's working memory, and the choice of
// the block decoder's build for this CPU.
#include <array>
#include <memory>

#include "level2/bzip2.hpp"
#include "level2/bzip2_kernels.hpp"
#include "quilvane/cpu_features.hpp"

namespace quilvane {
namespace {

constexpr std::array<unsigned char, 3> kMagic = {'B', 'Z', 'h'};
constexpr unsigned char kLowestLevel = '1';
constexpr unsigned char kHighestLevel = '9';

}  // namespace

std::size_t bzip2_piece_bytes(std::size_t capacity) {
    // Every walk fills its pieces whole, a round at a time, and may end one round past its
    // last stretch; each holds one piece that is not full.
    const std::size_t filled = (capacity + kBzip2Lanes * kBzip2RoundSteps) / kBzip2PieceBytes;
    return (filled + kBzip2Lanes + 1) * kBzip2PieceBytes;
}

bool bzip2_kernels_run(Bzip2Kernels kernels) {
    return kernels == Bzip2Kernels::portable || cpu_runs_x86_64_v3_pclmul();
}

Bzip2Kernels best_bzip2_kernels() {
    return cpu_runs_x86_64_v3_pclmul() ? Bzip2Kernels::x86_64_v3 : Bzip2Kernels::portable;
}

StreamCounts bzip2_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                              Bzip2Kernels kernels) {
    // libbz2 takes the header a byte at a time and stops at the first that is wrong.
    for (std::size_t i = 0; i < kBzip2HeaderBytes; ++i) {
        if (i == in_size) return {in_size, 0};
        const bool right = i < kMagic.size() ? in[i] == kMagic[i] : in[i] >= kLowestLevel && in[i] <= kHighestLevel;
        if (!right) return {i + 1, 0};
    }
    const int level = in[kMagic.size()] - '0';
    const std::size_t capacity = kBzip2BlockUnit * static_cast<std::size_t>(level);
    // Per stream, as libbz2 allocates: nothing outlives the call. Not cleared: every byte is
    // written before it is read.
    const auto links = std::make_unique_for_overwrite<std::uint32_t[]>(capacity + 1);
    const auto text = std::make_unique_for_overwrite<unsigned char[]>(capacity + kBzip2TextSlack);
    const auto pieces = std::make_unique_for_overwrite<unsigned char[]>(bzip2_piece_bytes(capacity));
    const auto tables = std::make_unique_for_overwrite<Bzip2Tables>();
    const Bzip2Workspace workspace{links.get(), text.get(), pieces.get(), tables.get(), capacity};
    Bzip2BlockDecoder decode = bzip2_blocks_portable;
#if QUILVANE_X86_64_KERNELS
    if (kernels == Bzip2Kernels::x86_64_v3) decode = bzip2_blocks_x86_64_v3;
#else
    (void)kernels;
#endif
    return decode(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
