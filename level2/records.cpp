// Archive II framing: skips the volume header, then finds each bzip2 stream by its magic and
// decompresses it, one fresh zeroed record buffer at a time. The control words are never read.
#include "level2/records.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "level2/messages.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {
namespace {

constexpr std::array<unsigned char, 3> kVolumeMagic = {'A', 'R', '2'};
constexpr std::uint64_t kVolumeHeaderSize = 24;
constexpr int kVerbosity = 0;
constexpr int kSmallMemory = 0;

// One bz_stream from set-up to end; ended on every way out.
class Decompressor {
public:
    Decompressor() {
        // The only failure possible with these arguments is the library's want of memory.
        if (BZ2_bzDecompressInit(&stream_, kVerbosity, kSmallMemory) != BZ_OK) throw std::bad_alloc();
    }
    ~Decompressor() { end(); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    bz_stream& stream() noexcept { return stream_; }
    void end() noexcept {
        if (active_) BZ2_bzDecompressEnd(&stream_);
        active_ = false;
    }

private:
    bz_stream stream_{};  // null bzalloc, bzfree and opaque: the library's own allocator
    bool active_ = true;
};

bool has_magic(const unsigned char* p, const std::array<unsigned char, 3>& magic) {
    return p[0] == magic[0] && p[1] == magic[1] && p[2] == magic[2];
}

}  // namespace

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
        // The magic counts only with at least one byte of the chunk behind it.
        const std::uint64_t offsets = std::min(kMagicSearchSpan, remaining - kStreamMagic.size());
        std::uint64_t skip = 0;
        while (skip < offsets && !has_magic(cursor + skip, kStreamMagic)) ++skip;
        if (skip == offsets) return;
        cursor += skip;
        remaining -= skip;

        Decompressor decompressor;
        bz_stream& stream = decompressor.stream();
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(cursor));
        // Beyond 4 GiB the stream gets as much as its 32-bit count can say, not the low bits.
        stream.avail_in = static_cast<unsigned>(
            std::min<std::uint64_t>(remaining, std::numeric_limits<unsigned>::max()));
        // Fresh zero pages from the kernel, of which bzip2 touches the first few hundred KB: one
        // huge page faults in cheaper than a hundred small ones when threads fault at once.
        PageBuffer record(kRecordBufferSize, PageSize::huge);
        stream.next_out = reinterpret_cast<char*>(record.data());
        stream.avail_out = static_cast<unsigned>(kRecordBufferSize);
        // Want of the library's working memory is the call's failure, not bad data: going on
        // would draw a chunk as if it held nothing.
        if (BZ2_bzDecompress(&stream) == BZ_MEM_ERROR) throw std::bad_alloc();
        const std::uint64_t produced = stream.total_out_lo32;
        const std::uint64_t consumed = stream.total_in_lo32;
        decompressor.end();

        visitor.record({record.data(), kRecordBufferSize}, produced);
        if (consumed == 0) return;
        cursor += consumed;
        remaining -= consumed;
    }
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
