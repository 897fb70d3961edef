// Between the bzip2 decoder's front (bzip2/decoder.cpp: stream header, working memory, choice of
// build) and its builds of the block decoder (bzip2/kernels.inc, one for each kernel set): the
// working memory of one stream and the table of entry points. Plain types and declarations only, so that nothing inline
// built for AVX2 can be lent to the portable build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bzip2/bzip2.hpp"
#include "quilvane/kernel_set.hpp"

namespace quilvane {

inline constexpr std::size_t kBzip2HeaderBytes = 4;      // "BZh" and the block size digit
inline constexpr std::size_t kBzip2BlockUnit = 100'000;  // bytes of a block per size step
inline constexpr int kBzip2MaxGroups = 6;                // Huffman tables of a block
inline constexpr int kBzip2MaxAlphabet = 258;            // RUNA, RUNB, 255 values, end of block
inline constexpr int kBzip2MaxSelectors = 18'002;        // table choices kept of a block
inline constexpr int kBzip2MaxCodeLength = 20;
inline constexpr int kBzip2TableBits = 10;  // a code this long or shorter: one look-up
// Bytes past a block's text that the output loops may read (and the chain walk may write).
inline constexpr std::size_t kBzip2TextSlack = 64;
inline constexpr std::size_t kBzip2MaxBlock = 9 * kBzip2BlockUnit;

// The inverse transform walks several stretches of the block's chain at once, each from a row
// chosen ahead (every kBzip2SegmentStride-th row, and the origin) to the next such row. Each walk
// writes into pieces of kBzip2PieceBytes, taken as it needs them; the stretches are then joined
// in the chain's order.
inline constexpr int kBzip2Lanes = 8;
inline constexpr std::uint32_t kBzip2SegmentStride = 256;
inline constexpr std::size_t kBzip2PieceBytes = 4096;
inline constexpr std::size_t kBzip2RoundSteps = 32;  // steps of all walks between checks of room
inline constexpr std::size_t kBzip2MaxSegments = kBzip2MaxBlock / kBzip2SegmentStride + 2;
inline constexpr std::size_t kBzip2MaxPieces =
    (kBzip2MaxBlock + kBzip2Lanes * kBzip2RoundSteps) / kBzip2PieceBytes + kBzip2Lanes + 2;

// One Huffman table: the codes of up to kBzip2TableBits bits by look-up, the longer ones by the
// canonical limits (which also settle codes whose lengths over- or under-fill the code space).
struct Bzip2Code {
    std::uint16_t fast[std::size_t{1} << kBzip2TableBits];  // symbol << 5 | length; 0: longer
    std::int32_t limit[kBzip2MaxCodeLength + 1];            // by length: the largest code; -1 for none
    std::int32_t first[kBzip2MaxCodeLength + 1];            // by length: the first code
    std::int32_t offset[kBzip2MaxCodeLength + 1];           // by length: symbols of shorter codes
    std::uint16_t sorted[kBzip2MaxAlphabet];                // symbols by code length, then by value
    int min_length;
};

// The stretches of one inverse transform, by their number: rows 0, stride, 2 stride and so on,
// then the origin when it is none of them.
struct Bzip2Segments {
    std::uint32_t piece[kBzip2MaxSegments];  // where its first byte lies: the piece,
    std::uint32_t at[kBzip2MaxSegments];     // and the place in it (the piece's end: the next one)
    std::uint32_t length[kBzip2MaxSegments];
    std::uint32_t next[kBzip2MaxSegments];      // the stretch that follows it in the chain
    std::uint32_t piece_next[kBzip2MaxPieces];  // the piece that the same walk filled next
};

// The block's byte counts as they stood at a length, taken every kBzip2CountStride bytes while
// its symbols are read: where the rows of the inverse transform are linked in two halves at once,
// the second half starts from them.
inline constexpr std::size_t kBzip2CountStride = 32768;
inline constexpr std::size_t kBzip2MaxCountSnapshots = kBzip2MaxBlock / kBzip2CountStride + 1;

struct Bzip2Counts {
    std::uint32_t length;
    std::uint32_t counts[256];
};

// The per-block tables, reused block after block.
struct Bzip2Tables {
    Bzip2Code codes[kBzip2MaxGroups];
    unsigned char selectors[kBzip2MaxSelectors];
    unsigned char lengths[kBzip2MaxGroups][kBzip2MaxAlphabet];
    Bzip2Segments segments;
    Bzip2Counts snapshots[kBzip2MaxCountSnapshots];
};

// A stream's working memory, owned by the front and sized by its block size digit.
struct Bzip2Workspace {
    std::uint32_t* links;   // capacity + 1 entries: each row's successor and byte
    unsigned char* text;    // capacity + kBzip2TextSlack bytes: the block before and after the BWT
    unsigned char* pieces;  // bzip2_piece_bytes(capacity) bytes
    Bzip2Tables* tables;
    std::size_t capacity;  // the most bytes that a block may hold
};

// The bytes of pieces that the walks of a block of capacity bytes may take.
std::size_t bzip2_piece_bytes(std::size_t capacity);

// The blocks of a stream whose header the front has read and checked: in is the whole input,
// header included, and decoding starts at its byte kBzip2HeaderBytes. level is the block size
// digit's value, 1 to 9.
using Bzip2BlockDecoder = StreamCounts (*)(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                           std::size_t out_size, int level, const Bzip2Workspace& workspace);

struct Bzip2Kernels {
    Bzip2BlockDecoder blocks;
};

// The kernels of a set; only sets that kernel_set_runs() allows may be asked for.
const Bzip2Kernels& bzip2_kernels(KernelSet set);

#if QUILVANE_X86_64_KERNELS
namespace x86_64_v3 {
StreamCounts bzip2_blocks(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                          int level, const Bzip2Workspace& workspace);
}  // namespace x86_64_v3
#endif

}  // namespace quilvane
