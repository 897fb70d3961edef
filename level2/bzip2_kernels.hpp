// Between the bzip2 decoder's front (level2/bzip2.cpp: stream header, working memory, choice of
// build) and its two builds of the block decoder (level2/bzip2_blocks.inc): the working memory
// of one stream and the entry points. Plain types and declarations only, so that nothing inline
// built for AVX2 can be lent to the portable build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "level2/bzip2.hpp"

namespace quilvane {

inline constexpr std::size_t kBzip2HeaderBytes = 4;       // "BZh" and the block size digit
inline constexpr std::size_t kBzip2BlockUnit = 100'000;   // bytes of a block per size step
inline constexpr int kBzip2MaxGroups = 6;                 // Huffman tables of a block
inline constexpr int kBzip2MaxAlphabet = 258;             // RUNA, RUNB, 255 values, end of block
inline constexpr int kBzip2MaxSelectors = 18'002;         // table choices kept of a block
inline constexpr int kBzip2MaxCodeLength = 20;
inline constexpr int kBzip2TableBits = 10;                // a code this long or shorter: one look-up
// Bytes past a block's text that the output loops may read (and the chain walk may write).
inline constexpr std::size_t kBzip2TextSlack = 64;

// One Huffman table: the codes of up to kBzip2TableBits bits by look-up, the longer ones by the
// canonical limits (which also settle codes whose lengths over- or under-fill the code space).
struct Bzip2Code {
    std::uint16_t fast[std::size_t{1} << kBzip2TableBits];  // symbol << 5 | length; 0: longer
    std::int32_t limit[kBzip2MaxCodeLength + 1];  // by length: the largest code; -1 for none
    std::int32_t first[kBzip2MaxCodeLength + 1];  // by length: the first code
    std::int32_t offset[kBzip2MaxCodeLength + 1];  // by length: symbols of shorter codes
    std::uint16_t sorted[kBzip2MaxAlphabet];      // symbols by code length, then by value
    int min_length;
};

// The per-block tables, reused block after block.
struct Bzip2Tables {
    Bzip2Code codes[kBzip2MaxGroups];
    unsigned char selectors[kBzip2MaxSelectors];
    unsigned char lengths[kBzip2MaxGroups][kBzip2MaxAlphabet];
};

// A stream's working memory, owned by the front and sized by its block size digit.
struct Bzip2Workspace {
    std::uint32_t* links;  // capacity entries: each row's successor and byte
    unsigned char* text;   // capacity + kBzip2TextSlack bytes: the block before and after the BWT
    Bzip2Tables* tables;
    std::size_t capacity;  // the most bytes that a block may hold
};

// The blocks of a stream whose header the front has read and checked: in is the whole input,
// header included, and decoding starts at its byte kBzip2HeaderBytes. level is the block size
// digit's value, 1 to 9.
using Bzip2BlockDecoder = StreamCounts (*)(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                          std::size_t out_size, int level, const Bzip2Workspace& workspace);

StreamCounts bzip2_blocks_portable(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                   std::size_t out_size, int level, const Bzip2Workspace& workspace);
#if QUILVANE_X86_64_KERNELS
StreamCounts bzip2_blocks_x86_64_v3(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                    std::size_t out_size, int level, const Bzip2Workspace& workspace);
#endif

}  // namespace quilvane
