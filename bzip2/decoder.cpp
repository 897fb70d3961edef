// Our bzip2 decoder's front: the stream header, the stream's working memory and the block
// decoder of the chosen kernel set; and the build's one decoder, ours or libbz2.
#include <array>
#include <memory>

#include "bzip2/bzip2.hpp"
#include "bzip2/kernels.hpp"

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

// The build's one bzip2 decoder: libbz2 in the QUILVANE_LIBBZ2 build, ours otherwise.
StreamCounts decompress_stream(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
#if QUILVANE_LIBBZ2
    return libbz2_decompress(in, in_size, out, out_size);
#else
    return bzip2_decompress(in, in_size, out, out_size, best_kernel_set());
#endif
}

StreamCounts bzip2_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                              KernelSet set) {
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
    return bzip2_kernels(set).blocks(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
