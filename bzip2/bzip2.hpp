// One bzip2 stream decompressed into a caller's buffer, as the record loop sees it: what a single
// BZ2_bzDecompress call on a fresh stream writes and counts. Two decoders stand behind it, ours
// (the default) and libbz2 itself (the QUILVANE_LIBBZ2 build, and the tests' reference); for every
// input both write the same bytes and report the same two counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quilvane/kernel_set.hpp"

namespace quilvane {

// What one call took and gave, as libbz2's total_in_lo32 and total_out_lo32 say it.
struct StreamCounts {
    std::uint64_t consumed;  // input bytes that the bit reader has taken
    std::uint64_t produced;  // output bytes counted as written; the buffer may hold more (a
                             // block that ends inside a run is written but not counted)
};

// Decompresses the stream at in (in_size bytes, at most 2^32 - 1) into out (out_size bytes)
// with the build's decoder. Stops at the end of the stream, at the end of the input, when out is
// full, or at the first fault in the data; none of these is reported otherwise. Throws
// std::bad_alloc when the decoder's working memory cannot be had.
StreamCounts decompress_stream(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size);

// Our decoder, with the given kernels (only a set that kernel_set_runs allows); every set gives
// the same bytes and counts.
StreamCounts bzip2_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                              KernelSet set);

// libbz2's BZ2_bzDecompressInit, one BZ2_bzDecompress and BZ2_bzDecompressEnd. Defined only
// where libbz2 is linked: the QUILVANE_LIBBZ2 build, the tests, the benchmarks and the fuzz
// targets.
StreamCounts libbz2_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size);

}  // namespace quilvane
