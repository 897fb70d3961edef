// Archive II framing: the volume header and the bzip2 record streams of a chunk.
// Finds and decompresses records; what is inside a record is the message walk's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "level2/format.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/stage_clock.hpp"

namespace quilvane {

inline constexpr std::size_t kRecordBufferSize = 5'242'880;  // one record's buffer, and the most a stream yields
// The record loop's search, shared with the benchmark that times bzip2 alone.
using format::kMagicSearchSpan;
using format::kMinRemaining;
using format::kStreamMagic;
using format::kVolumeHeaderSize;
using format::kVolumeMagic;

// Where the record loop finds the next stream: the offset of the first magic within the search
// span that has a byte of the chunk behind it, or remaining when there is none.
std::uint64_t next_stream(const unsigned char* cursor, std::uint64_t remaining);

// Moves chunk and size past a leading "AR2" volume header, if there is one.
void skip_volume_header(const unsigned char*& chunk, std::uint64_t& size);

// How a chunk's bytes are framed, from the bytes alone, without decompressing them.
enum class Form : std::uint8_t {
    bzip2,         // records: a volume header, a first control word with the stream magic behind it, or a
                   // stream where the record loop seeks one
    uncompressed,  // a whole volume header that no stream follows: the messages follow it directly
    gzip,          // gzip-compressed, which read_volume does not undo
};
struct Framing {
    std::optional<Form> form;  // none: neither a volume header nor a stream where records begin
    // The bytes that the last record lacks, by the control words: 0 when the chunk ends where a
    // record ends; none when its records cannot be followed by their control words (bare
    // streams, foreign bytes, gzip) or it ends inside a control word.
    std::optional<std::uint64_t> shortfall;
    bool operator==(const Framing&) const = default;
};
Framing read_framing(const unsigned char* chunk, std::uint64_t size);

// What is done with each record that the loop decompresses.
class RecordVisitor {
public:
    // record is the whole zeroed record buffer; length is what the decompressor wrote into it.
    virtual void record(std::span<const unsigned char> record, std::uint64_t length) = 0;

protected:
    ~RecordVisitor() = default;
};

// Decompresses each bzip2 stream of the chunk into a fresh zeroed record buffer and hands it to
// the visitor. Throws std::bad_alloc when a record buffer or decompressor cannot be had.
void for_each_record(const unsigned char* chunk, std::uint64_t size, RecordVisitor& visitor);

// Draws each record it is handed into the grid with extract_reflectivity.
class ReflectivityDrawing final : public RecordVisitor {
public:
    explicit ReflectivityDrawing(PolarGrid& grid) : grid_(grid) {}
    void record(std::span<const unsigned char> record, std::uint64_t length) override;

private:
    PolarGrid& grid_;
};

// The record loop with extract_reflectivity as its visitor; a clock is told when each walk
// begins and ends.
void decompress_records(const unsigned char* chunk, std::uint64_t size, PolarGrid& grid, StageClock* clock = nullptr);

}  // namespace quilvane
