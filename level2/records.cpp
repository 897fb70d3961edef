// Archive II framing: skips the volume header, then finds each bzip2 stream by its magic and
// decompresses it, one fresh zeroed record buffer at a time. The record loop never reads the
// control words; read_framing follows them only to say what a cut last record lacks.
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

template <std::size_t N>
bool starts_with(const unsigned char* p, std::uint64_t size, const std::array<unsigned char, N>& magic) {
    return size >= N && std::equal(magic.begin(), magic.end(), p);
}

std::optional<std::uint64_t> shortfall(const unsigned char* chunk, std::uint64_t size) {
    using namespace format;
    std::uint64_t at = starts_with(chunk, size, kVolumeMagic) ? kVolumeHeaderSize : 0;
    while (at < size) {
        if (size - at < kControlWordSize) return std::nullopt;
        const std::uint64_t length = control_word_length(chunk + at);
        const std::uint64_t start = at + kControlWordSize;
        // A magic cut by the end of the chunk counts as far as it goes.
        const std::uint64_t seen = std::min<std::uint64_t>(kStreamMagic.size(), size - start);
        if (length == 0 || seen == 0 || !std::equal(chunk + start, chunk + start + seen, kStreamMagic.begin())) {
            return std::nullopt;
        }
        if (length > size - start) return length - (size - start);
        at = start + length;
    }
    return 0;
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

Framing read_framing(const unsigned char* chunk, std::uint64_t size) {
    using namespace format;
    Framing out;
    // gzip first: its magic is no volume header, and its bytes are no records.
    if (starts_with(chunk, size, kGzipMagic)) {
        out.form = Form::gzip;
        return out;
    }
    out.shortfall = shortfall(chunk, size);
    const bool header = starts_with(chunk, size, kVolumeMagic) || starts_with(chunk, size, kOldVolumeMagic);
    const auto stream_at = [](const unsigned char* p, std::uint64_t n) {
        return n > kMinRemaining && next_stream(p, n) != n;
    };
    if (header && size >= kVolumeHeaderSize && !stream_at(chunk + kVolumeHeaderSize, size - kVolumeHeaderSize)) {
        out.form = Form::uncompressed;
    } else if (header ||
               (size >= kControlWordSize + kStreamMagic.size() && has_magic(chunk + kControlWordSize, kStreamMagic)) ||
               stream_at(chunk, size)) {
        out.form = Form::bzip2;
    }
    return out;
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
