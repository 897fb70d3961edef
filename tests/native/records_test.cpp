// The volume header skip and the record loop's search for bzip2 streams.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "level2/records.hpp"
#include "record_builder.hpp"

namespace quilvane {
namespace {

using test::Bytes;
using test::operator+;
using test::compress;
using test::control_word;

// The text fills the first 12 of the 24 bytes; 24 is also the length that skip_volume_header takes
// off a chunk starting with AR2.
Bytes volume_header() {
    const std::string text = "AR2V0006.185";
    Bytes b(24);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// A record whose one radial writes rows around azimuth (t = azimuth * 10).
Bytes record_at(float azimuth) { return test::radial(azimuth, 100); }

// Looks at gate 0 alone, so it relies on an untouched grid holding kNoData there and on the radial
// putting some other value into its first gate.
bool row_written(const PolarGrid& grid, std::size_t row) { return grid.row(row)[0] != kNoData; }

// Takes a chunk the whole way: header first, then records. The returned grid owns its cells, so
// the chunk may be gone by the time a test looks at the rows.
std::unique_ptr<PolarGrid> decode(const Bytes& chunk) {
    auto grid = std::make_unique<PolarGrid>();
    const unsigned char* data = chunk.data();
    std::uint64_t size = chunk.size();
    // Changes data and size together, so the record loop below starts behind the header and still
    // ends where the chunk ends.
    skip_volume_header(data, size);
    decompress_records(data, size, *grid);
    return grid;
}

// The one number skipped is checked twice: as the distance data moves forward and as the amount
// size shrinks.
struct HeaderCase {
    std::string bytes;
    std::uint64_t skipped;
};

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, SkipsOnlyAWholeLeadingHeader) {
    const std::string& text = GetParam().bytes;
    const Bytes chunk(text.begin(), text.end());
    const unsigned char* data = chunk.data();
    std::uint64_t size = chunk.size();
    skip_volume_header(data, size);
    EXPECT_EQ(data - chunk.data(), static_cast<std::ptrdiff_t>(GetParam().skipped));
    EXPECT_EQ(size, chunk.size() - GetParam().skipped);
}

// The first row has 12 + 20 = 32 bytes, so 24 are skipped and 8 remain; the second has exactly 24
// and leaves none. The rows with 0 show that all three letters must match, case included, and that
// two bytes are too few to tell.
INSTANTIATE_TEST_SUITE_P(Table, Header,
                         ::testing::Values(HeaderCase{"AR2V0006.185" + std::string(20, 'x'), 24},
                                           HeaderCase{"AR2" + std::string(21, '\0'), 24},
                                           HeaderCase{"ar2" + std::string(30, 'x'), 0},
                                           HeaderCase{"AR3" + std::string(30, 'x'), 0},
                                           HeaderCase{"XR2" + std::string(30, 'x'), 0}, HeaderCase{"AR", 0},
                                           HeaderCase{"", 0},
                                           // A header cut short: nothing of it, and nothing after it, is decoded.
                                           HeaderCase{"AR2", 3}, HeaderCase{"AR2" + std::string(20, 'x'), 23}));

// Azimuth 10 lands in row 100 and azimuth 20 in row 200, so each stream has a row of its own to
// show that it was decoded. The last layout starts with a bzip2 magic, which the header skip has
// to leave in place.
TEST(Records, HeaderAndControlWordsOrBareStreamsDecodeAlike) {
    const Bytes a = compress(record_at(10.0f));
    const Bytes b = compress(record_at(20.0f));
    for (const Bytes& chunk : {volume_header() + control_word(a.size()) + a + control_word(b.size()) + b,
                               control_word(a.size()) + a + control_word(b.size()) + b, a + b}) {
        const auto grid = decode(chunk);
        EXPECT_TRUE(row_written(*grid, 100));
        EXPECT_TRUE(row_written(*grid, 200));
    }
}

class Gap : public ::testing::TestWithParam<std::size_t> {};

// The next magic must start within 100 bytes of where the previous stream ended.
TEST_P(Gap, JunkBetweenStreams) {
    // The gap equals the offset of b's magic from the end of a: at 99 it is the last one found, at
    // 100 it is out of reach. The filler 0x55 is the letter U, which is in no part of the magic
    // BZh.
    const std::size_t gap = GetParam();
    const Bytes a = compress(record_at(10.0f));
    const Bytes b = compress(record_at(20.0f));
    const auto grid = decode(a + Bytes(gap, 0x55) + b);
    EXPECT_TRUE(row_written(*grid, 100));
    EXPECT_EQ(row_written(*grid, 200), gap < 100) << gap;
}

INSTANTIATE_TEST_SUITE_P(Table, Gap, ::testing::Values(0, 4, 98, 99, 100, 150));

TEST(Records, MagicNeedsOneByteBehindIt) {
    // With 11 bytes left, the magic at offset 8 ends the chunk and is not tried; at offset 7 it
    // is, and the 4 bytes it gets decode nothing. Neither may read past the chunk.
    const Bytes first = compress(record_at(10.0f));
    // Offset 7 puts the magic in bytes 7 to 9 and leaves byte 10 behind it; offset 8 puts it in
    // bytes 8 to 10, the last of the 11.
    for (std::size_t offset : {7u, 8u}) {
        Bytes tail(11, 0);
        tail[offset] = 'B';
        tail[offset + 1] = 'Z';
        tail[offset + 2] = 'h';
        const Bytes chunk = first + tail;
        // An array of exactly the chunk's size has no spare capacity, as a vector may have, so the
        // address sanitizer can notice a read of even one byte too many.
        auto exact = std::make_unique<unsigned char[]>(chunk.size());
        std::copy(chunk.begin(), chunk.end(), exact.get());
        auto grid = std::make_unique<PolarGrid>();
        decompress_records(exact.get(), chunk.size(), *grid);
        EXPECT_TRUE(row_written(*grid, 100));
    }
}

// A chunk's bytes placed so that they end where an unreadable page begins: a read past the
// chunk faults at once, in every build, not only under the sanitizer.
class GuardedChunk {
public:
    // Rounds down to whole pages, then adds one for the remainder and one for the guard. With
    // pages of 4096 bytes, a chunk of 22 bytes gets 2 pages: the guard starts at 4096 and the data
    // at 4074. A chunk of 4096 bytes gets 3 pages, with the data at 4096 and the guard at 8192.
    explicit GuardedChunk(const Bytes& bytes)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), length_((bytes.size() / page_ + 2) * page_) {
        void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not a null pointer.
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<unsigned char*>(mapped);
        unsigned char* guard = base_ + length_ - page_;
        if (mprotect(guard, page_, PROT_NONE) != 0) throw std::bad_alloc();
        // Counted back from the guard, so the last byte touches it whatever the size; the start of
        // the data is therefore not aligned.
        data_ = guard - bytes.size();
        std::copy(bytes.begin(), bytes.end(), data_);
    }
    // Unmaps from base_ over the full length, guard page included; data_ points into the middle of
    // the mapping and would not do.
    ~GuardedChunk() { munmap(base_, length_); }
    // A copy would hold the same base_ and unmap the pages a second time.
    GuardedChunk(const GuardedChunk&) = delete;
    GuardedChunk& operator=(const GuardedChunk&) = delete;
    const unsigned char* data() const { return data_; }

private:
    // Must stay declared before length_, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    std::size_t page_;
    std::size_t length_;
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
};

struct EndCase {
    // Whether the search that meets the end starts behind a decoded stream or at the very start of
    // the chunk.
    bool stream_first;
    std::string tail;  // the chunk's last bytes: the start of a magic that the chunk cuts off
};

class ChunkEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChunkEnd, MagicCutOffByTheEndIsNotReadPast) {
    const Bytes first = GetParam().stream_first ? compress(record_at(10.0f)) : Bytes{};
    // The 20 filler bytes keep the cut magic well within the 100 bytes searched, so the loop does
    // get as far as the chunk's end.
    const Bytes chunk = first + Bytes(20, 0x55) + Bytes(GetParam().tail.begin(), GetParam().tail.end());
    const GuardedChunk guarded(chunk);
    auto grid = std::make_unique<PolarGrid>();
    decompress_records(guarded.data(), chunk.size(), *grid);
    EXPECT_EQ(row_written(*grid, 100), GetParam().stream_first);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkEnd,
                         ::testing::Values(EndCase{false, "BZ"}, EndCase{false, "B"}, EndCase{true, "BZ"},
                                           EndCase{true, "B"}));

TEST(Records, FalseMagicIsPassedAndTheNextStreamFound) {
    const Bytes b = compress(record_at(20.0f));
    // Starts with a full magic and a valid block size digit, but the next bytes are no bzip2 block
    // header, so the decoder rejects it. The search has to go on from there to reach b.
    const Bytes junk = {'B', 'Z', 'h', '9', 'n', 'o', 't', ' ', 'b', 'z', 'i', 'p'};
    EXPECT_TRUE(row_written(*decode(junk + b), 200));
}

TEST(Records, CorruptStreamStillHandsOnWhatCameBeforeAndLaterRecordsDecode) {
    Bytes a = compress(record_at(10.0f) + Bytes(2000, 0) + record_at(30.0f));
    // Flipping every bit is sure to change the byte and keeps the stream's length, so b still
    // follows at the same place.
    a[a.size() / 2] ^= 0xFF;
    const Bytes b = compress(record_at(20.0f));
    const auto grid = decode(a + control_word(b.size()) + b);
    EXPECT_TRUE(row_written(*grid, 200));
}

TEST(Records, TruncatedLastStreamEndsTheChunk) {
    const Bytes a = compress(record_at(10.0f));
    const Bytes b = compress(record_at(20.0f));
    // bzip2 gives out nothing of a block before it has read that block's data, so half of this
    // small stream writes no row.
    const Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2));
    const auto grid = decode(a + cut);
    EXPECT_TRUE(row_written(*grid, 100));
    EXPECT_FALSE(row_written(*grid, 200));
}

TEST(Records, StreamLargerThanTheBufferHandsOnItsFirstPart) {
    // The radial sits at the start, the zeros run past 5 MiB.
    const Bytes big = compress(record_at(10.0f) + Bytes(kRecordBufferSize + 1000, 0));
    EXPECT_TRUE(row_written(*decode(big), 100));
}

TEST(Records, EmptyStreamsAreSteppedOver) {
    // Still a complete stream with magic and end marker, only without output. Zero bytes decoded
    // must not be taken for the end of the chunk.
    const Bytes empty = compress(Bytes{});
    const Bytes b = compress(record_at(20.0f));
    EXPECT_TRUE(row_written(*decode(empty + empty + empty + b), 200));
}

TEST(Records, OnlyTheGivenSizeIsRead) {
    const Bytes a = compress(record_at(10.0f));
    const Bytes b = compress(record_at(20.0f));
    const Bytes chunk = a + b;
    auto grid = std::make_unique<PolarGrid>();
    // The stream b lies directly behind the given size in readable memory, so reading on would not
    // crash; it would show as row 200 being written.
    decompress_records(chunk.data(), a.size(), *grid);
    EXPECT_TRUE(row_written(*grid, 100));
    EXPECT_FALSE(row_written(*grid, 200));
}

}  // namespace
}  // namespace quilvane
