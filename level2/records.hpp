// Archive II framing: the volume header and the bzip2 record streams of a chunk.
// Finds and decompresses records; what is inside a record is the message walk's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quilvane/polar_grid.hpp"

namespace quilvane {

inline constexpr std::size_t kRecordBufferSize = 5'242'880;  // one record's buffer, and the most a stream yields
// The record loop's search, shared with the benchmark that times bzip2 alone.
inline constexpr std::uint64_t kMinRemaining = 10;  // a further stream is sought only while more remain
inline constexpr std::array<unsigned char, 3> kStreamMagic = {'B', 'Z', 'h'};
inline constexpr std::uint64_t kMagicSearchSpan = 100;  // offsets 0..99 from the cursor

// Moves chunk and size past a leading "AR2" volume header, if there is one.
void skip_volume_header(const unsigned char*& chunk, std::uint64_t& size);

// Decompresses each bzip2 stream of the chunk into a fresh zeroed record buffer and hands it to
// extract_reflectivity. Throws std::bad_alloc when a record buffer or decompressor cannot be had.
void decompress_records(const unsigned char* chunk, std::uint64_t size, PolarGrid& grid);

}  // namespace quilvane
