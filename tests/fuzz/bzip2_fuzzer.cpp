// Our bzip2 decoder against libbz2 on arbitrary streams (the first three bytes: the output
// buffer's size): any difference in the buffer or in either count is a failure. Besides
// libFuzzer's own changes, streams get bits flipped, are cut, have a block's randomised bit
// turned, their output size set to where a block ends, and (across two inputs) blocks spliced in
// from another stream at any bit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/bzip2_differential.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using quilvane::fuzz::kBzip2ControlBytes;

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::size_t kMagicBits = 48;
constexpr std::size_t kRandomisedBit = kMagicBits + 32;  // after a block's magic and CRC
constexpr std::size_t kFullOutput = 0xffffff;

// The mutator's bit loops run over whole inputs: traced like the code under test, their compares
// would cost more than the inputs they make.
#if defined(__clang__)
#define NOT_TRACED __attribute__((no_sanitize("coverage")))
#else
#define NOT_TRACED
#endif

class Random {
public:
    explicit Random(unsigned seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

NOT_TRACED bool bit_at(const std::uint8_t* p, std::size_t bit) { return (p[bit / 8] >> (7 - bit % 8)) & 1; }

void flip(std::uint8_t* p, std::size_t bit) { p[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8)); }

// Where the block magics begin, in bits from the stream's start.
NOT_TRACED std::vector<std::size_t> block_starts(const std::uint8_t* stream, std::size_t size) {
    std::vector<std::size_t> found;
    std::uint64_t window = 0;
    const std::uint64_t mask = (std::uint64_t{1} << kMagicBits) - 1;
    for (std::size_t bit = 0; bit < 8 * size; ++bit) {
        window = ((window << 1) | (bit_at(stream, bit) ? 1 : 0)) & mask;
        if (bit + 1 >= kMagicBits && window == kBlockMagic) found.push_back(bit + 1 - kMagicBits);
    }
    return found;
}

void put_control(std::uint8_t* data, std::size_t out_size) {
    data[0] = static_cast<std::uint8_t>(out_size >> 16);
    data[1] = static_cast<std::uint8_t>(out_size >> 8);
    data[2] = static_cast<std::uint8_t>(out_size);
}

// The output size at the end of a block: what libbz2 makes of the stream cut where a later
// block begins.
std::size_t output_before(const std::uint8_t* stream, std::size_t bit) {
    std::vector<unsigned char> out(quilvane::kRecordBufferSize);
    return quilvane::libbz2_decompress(stream, bit / 8, out.data(), out.size()).produced;
}

class Bits {
public:
    NOT_TRACED void append(const std::uint8_t* p, std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if (bit_at(p, b)) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!quilvane::fuzz::bzip2_matches_libbz2(data, size)) __builtin_trap();
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    Random random(seed);
    if (size <= kBzip2ControlBytes) return LLVMFuzzerMutate(data, size, max_size);
    std::uint8_t* stream = data + kBzip2ControlBytes;
    const std::size_t stream_size = size - kBzip2ControlBytes;
    switch (random.below(8)) {
        case 0:
            for (std::size_t n = 1 + random.below(4); n > 0; --n) flip(stream, random.below(8 * stream_size));
            return size;
        case 1: return kBzip2ControlBytes + random.below(stream_size + 1);
        case 2: {
            const std::vector<std::size_t> starts = block_starts(stream, stream_size);
            if (starts.empty()) break;
            const std::size_t bit = starts[random.below(starts.size())] + kRandomisedBit;
            if (bit < 8 * stream_size) flip(stream, bit);
            return size;
        }
        case 3: {
            // A full buffer at a block's end (a later block's start, or the stream's end), or a
            // byte to either side.
            std::vector<std::size_t> ends = block_starts(stream, stream_size);
            if (!ends.empty()) ends.erase(ends.begin());
            ends.push_back(8 * stream_size);
            const std::size_t at = output_before(stream, ends[random.below(ends.size())]) + random.below(3);
            put_control(data, at >= 1 ? at - 1 : 0);
            return size;
        }
        case 4: put_control(data, random.below(2) ? kFullOutput : random.below(1 << 20)); return size;
        default: break;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

// The first stream up to one of its blocks (or any bit), then the second from one of its blocks.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* data1, std::size_t size1,
                                                 const std::uint8_t* data2, std::size_t size2, std::uint8_t* out,
                                                 std::size_t max_out_size, unsigned seed) {
    if (size1 <= kBzip2ControlBytes || size2 <= kBzip2ControlBytes || max_out_size <= kBzip2ControlBytes) return 0;
    Random random(seed);
    const std::uint8_t* a = data1 + kBzip2ControlBytes;
    const std::uint8_t* b = data2 + kBzip2ControlBytes;
    const std::size_t a_size = size1 - kBzip2ControlBytes;
    const std::size_t b_size = size2 - kBzip2ControlBytes;
    const std::vector<std::size_t> a_starts = block_starts(a, a_size);
    const std::vector<std::size_t> b_starts = block_starts(b, b_size);
    const std::size_t cut = a_starts.empty() || random.below(4) == 0 ? random.below(8 * a_size + 1)
                                                                     : a_starts[random.below(a_starts.size())];
    const std::size_t from = b_starts.empty() || random.below(4) == 0 ? random.below(8 * b_size + 1)
                                                                      : b_starts[random.below(b_starts.size())];
    Bits joined;
    joined.append(a, 0, cut);
    joined.append(b, from, 8 * b_size);
    const std::size_t size = std::min(max_out_size, kBzip2ControlBytes + joined.bytes().size());
    std::memcpy(out, data1, kBzip2ControlBytes);
    if (size > kBzip2ControlBytes)
        std::memcpy(out + kBzip2ControlBytes, joined.bytes().data(), size - kBzip2ControlBytes);
    return size;
}
