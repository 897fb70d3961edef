// Archive II framing: skips the volume header, then finds each bzip2 stream by its magic and
// decompresses it, one fresh zeroed record buffer at a time. The control words are never read.
#include "level2/records.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "bzip2/bzip2.hpp"
#include "level2/messages.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {
namespace {

bool has_magic(const unsigned char* p, const std::array<unsigned char, 3>& magic) {
    return p[0] == magic[0] && p[1] == magic[1] && p[2] == magic[2];
}

}  // namespace

std::uint64_t next_stream(const unsigned char* cursor, std::uint64_t remaining) {
    // The magic counts only with at least one byte of the chunk behind it.
    const std::uint64_t offsets =
        remaining < kStreamMagic.size() ? 0 : std::min(kMagicSearchSpan, remaining - kStreamMagic.size());
    for (std::uint64_t skip = 0; skip < offsets; ++skip) {
        if (has_magic(cursor + skip, kStreamMagic)) return skip;
    }
    return remaining;
}

void skip_volume_header(const unsigned char*& chunk, std::uint64_t& size) {
    if (size < kVolumeMagic.size() || !has_magic(chunk, kVolumeMagic)) return;
    // A header cut short by the end of the chunk leaves nothing to decode.
    const std::uint64_t skip = std::min(size, kVolumeHeaderSize);
    chunk += skip;
    size -= skip;
}

void for_each_record(const unsigned char* chunk, std::uint64_t size, RecordVisitor& visitor) {
    const unsigned char* cursor = chunk;
    std::uint64_t remaining = size;
    while (remaining > kMinRemaining) {
        const std::uint64_t skip = next_stream(cursor, remaining);
        if (skip == remaining) return;
        cursor += skip;
        remaining -= skip;

        // Fresh zero pages from the kernel, of which bzip2 touches the first few hundred KB: one
        // huge page faults in cheaper than a hundred small ones when threads fault at once.
        PageBuffer record(kRecordBufferSize, PageSize::huge);
        // Beyond 4 GiB the stream gets as much as a 32-bit count can say, not the low bits.
        const StreamCounts counts = decompress_stream(
            cursor, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::numeric_limits<unsigned>::max())),
            record.data(), kRecordBufferSize);
        visitor.record({record.data(), kRecordBufferSize}, counts.produced);
        if (counts.consumed == 0) return;
        cursor += counts.consumed;
        remaining -= counts.consumed;
    }
}

void ReflectivityDrawing::record(std::span<const unsigned char> record, std::uint64_t length) {
    extract_reflectivity(record, length, grid_);
}

void decompress_records(const unsigned char* chunk, std::uint64_t size, PolarGrid& grid, StageClock* clock) {
    struct Drawing final : RecordVisitor {
        Drawing(PolarGrid& grid, StageClock* clock) : grid(grid), clock(clock) {}
        void record(std::span<const unsigned char> buffer, std::uint64_t length) override {
            enter_stage(clock, Stage::walk);
            extract_reflectivity(buffer, length, grid);
            enter_stage(clock, Stage::decompress);
        }
        PolarGrid& grid;
        StageClock* clock;
    } drawing(grid, clock);
    enter_stage(clock, Stage::decompress);
    for_each_record(chunk, size, drawing);
}

}  // namespace quilvane
