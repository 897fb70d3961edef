// Our bzip2 decoder against libbz2 (one BZ2_bzDecompress call on a fresh stream): the whole
// output buffer and both counts, with every kernel build that runs here. Crafted streams for
// every way a stream can end or fail, libbz2's own streams at every block size, and the records
// of the real chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bzip2/bzip2.hpp"
#include "bzip2_builder.hpp"
#include "level2/records.hpp"
#include "record_builder.hpp"

namespace quilvane {
namespace {

using test::BzBlock;
using test::BzBytes;

// What the buffers hold before a call, so that a byte written where libbz2 writes none shows.
constexpr unsigned char kUntouched = 0xA5;
constexpr std::size_t kSmallOut = 1 << 16;

struct Outcome {
    StreamCounts counts;
    BzBytes out;
};

Outcome run_libbz2(const BzBytes& in, std::size_t out_size) {
    Outcome o{{}, BzBytes(out_size, kUntouched)};
    o.counts = libbz2_decompress(in.data(), in.size(), o.out.data(), out_size);
    return o;
}

std::vector<KernelSet> kernel_sets() {
    std::vector<KernelSet> sets;
    for (KernelSet k : kKernelSets) {
        if (kernel_set_runs(k)) sets.push_back(k);
    }
    return sets;
}

const char* name_of(KernelSet k) { return kernel_set_name(k); }

// Every build of ours gives what libbz2 gives; libbz2's outcome, for checks of the case itself.
Outcome expect_same(const BzBytes& in, std::size_t out_size = kRecordBufferSize, const std::string& what = "") {
    const Outcome want = run_libbz2(in, out_size);
    for (KernelSet k : kernel_sets()) {
        BzBytes out(out_size, kUntouched);
        // An exact copy of the input, so that a read past its end is caught under the sanitizers.
        const BzBytes exact(in);
        const StreamCounts got = bzip2_decompress(exact.data(), exact.size(), out.data(), out_size, k);
        EXPECT_EQ(got.consumed, want.counts.consumed) << what << " (" << name_of(k) << ")";
        EXPECT_EQ(got.produced, want.counts.produced) << what << " (" << name_of(k) << ")";
        if (out != want.out) {
            const auto first = std::mismatch(out.begin(), out.end(), want.out.begin()).first - out.begin();
            ADD_FAILURE() << what << " (" << name_of(k) << "): output differs from byte " << first;
        }
    }
    return want;
}

BzBytes compress(const BzBytes& data, int level) {
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    BzBytes out(size);
    BzBytes in(data);
    in.reserve(1);  // the library refuses a null source
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                                       static_cast<unsigned>(in.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

BzBytes operator+(BzBytes a, const BzBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

BzBytes text(const std::string& s) { return BzBytes(s.begin(), s.end()); }

// Bytes of a fixed pseudo-random sequence, below limit.
BzBytes noise(std::size_t n, std::uint32_t seed, unsigned limit = 256) {
    BzBytes b(n);
    for (auto& c : b) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<unsigned char>((seed >> 24) % limit);
    }
    return b;
}

// Radar-like records: radials of storms and empty gates, as the record loop meets them.
BzBytes radials(int count, int seed) {
    BzBytes record;
    for (int i = 0; i < count; ++i) {
        test::Bytes gates(600);
        for (std::size_t g = 0; g < gates.size(); ++g) {
            const int v = static_cast<int>((g / 7 + static_cast<std::size_t>(i * 3 + seed)) % 90);
            gates[g] = static_cast<unsigned char>(v < 30 ? 0 : v + 40);
        }
        const test::Bytes r = test::with_ctm(test::message31(test::Radial{i * 0.5f, {test::Block{gates}}}));
        record.insert(record.end(), r.begin(), r.end());
    }
    return record;
}

BzBytes stream_of(const std::vector<BzBytes>& datas, int level = 9) {
    std::vector<BzBlock> blocks;
    for (const BzBytes& d : datas) blocks.push_back(test::block_of(d));
    return test::bz_stream(level, blocks);
}

// ---- Streams of libbz2's compressor, as Python's bz2 makes them, at every block size.

class CompressorLevel : public ::testing::TestWithParam<int> {};

TEST_P(CompressorLevel, WholeCutAndFull) {
    const int level = GetParam();
    // At the low levels this spans several blocks.
    const BzBytes data = radials(300, level) + noise(60000, 7, 16) + BzBytes(70000, 'z') + noise(40000, 9);
    const BzBytes stream = compress(data, level);
    const Outcome whole = expect_same(stream, kRecordBufferSize, "whole");
    EXPECT_EQ(whole.counts.consumed, stream.size());
    EXPECT_EQ(whole.counts.produced, data.size());
    expect_same(stream + text("trailing bytes"), kRecordBufferSize, "trailing bytes");
    expect_same(stream + stream, kRecordBufferSize, "a second stream behind");
    for (std::size_t cut : {std::size_t{5}, std::size_t{40}, stream.size() / 3, stream.size() / 2, stream.size() - 11,
                            stream.size() - 1}) {
        expect_same(BzBytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)), data.size() + 1,
                    "cut at " + std::to_string(cut));
    }
    for (std::size_t out : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, data.size() / 2, data.size() - 1,
                            data.size(), data.size() + 1}) {
        expect_same(stream, out, "output of " + std::to_string(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressorLevel, ::testing::Range(1, 10));

// ---- Crafted streams, one way of ending or failing each.

struct Crafted {
    std::string name;
    std::function<BzBytes()> stream;
    std::size_t out_size = kRecordBufferSize;
};

void PrintTo(const Crafted& c, std::ostream* os) { *os << c.name; }

class CraftedStream : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedStream, MatchesLibbz2) { expect_same(GetParam().stream(), GetParam().out_size, GetParam().name); }

BzBlock small_block() { return test::block_of(text("a small block, a small block, with aaaaaaaaaa and bbbb")); }

// A block's fields changed by edit, in a stream of three blocks (the middle one edited).
std::function<BzBytes()> edited(std::function<void(BzBlock&)> edit, int level = 9) {
    return [edit, level] {
        BzBlock b = small_block();
        edit(b);
        return test::bz_stream(level, {test::block_of(text("before")), b, test::block_of(text("after"))});
    };
}

// The stream of a block whose symbols are raw bits instead.
std::function<BzBytes()> raw_symbols(std::vector<int> lengths, std::vector<bool> bits) {
    return edited([lengths, bits](BzBlock& b) {
        b.used = {'a', 'b'};
        b.lengths.assign(2, lengths);
        b.symbols.clear();
        b.after = bits;
        b.selectors = {0, 0};
    });
}

std::vector<bool> bits_of(const std::string& s) {
    std::vector<bool> v;
    for (char c : s) v.push_back(c == '1');
    return v;
}

BzBytes header_changed(std::size_t at, unsigned char value) {
    BzBytes s = stream_of({text("header")});
    s[at] = value;
    return s;
}

// 'b', a zero run of it (RUNA and RUNB digits, and extra RUNA after them), then 'a' and the end
// (or the end alone). Every code is a byte long, so that where a decoder stops shows in its count.
BzBlock run_block(std::size_t run, int extra_run_symbols = 0, bool then_end = false) {
    BzBlock b = test::block_of(text("ab"));
    b.symbols.clear();
    b.symbols.push_back(2);  // move-to-front place 1: 'b'
    test::put_run(b.symbols, run);
    for (int i = 0; i < extra_run_symbols; ++i) b.symbols.push_back(test::kBzRunA);
    if (!then_end) b.symbols.push_back(2);
    b.symbols.push_back(b.alphabet() - 1);
    b.selectors.assign((b.symbols.size() + 49) / 50, 0);
    b.lengths.assign(2, std::vector<int>(static_cast<std::size_t>(b.alphabet()), 8));
    b.origin = 0;
    return b;
}

// Randomised blocks with their CRCs made right: libbz2 writes and counts a randomised block's
// bytes even when its CRC fails.
BzBytes randomised_stream(const std::vector<BzBytes>& datas) {
    std::vector<BzBlock> blocks;
    for (const BzBytes& d : datas) {
        BzBlock b = test::block_of(d);
        b.randomised = true;
        const Outcome alone = run_libbz2(test::bz_stream(9, {b}), 2 * d.size() + 1000);
        b.crc = test::bz_crc(
            BzBytes(alone.out.begin(), alone.out.begin() + static_cast<std::ptrdiff_t>(alone.counts.produced)));
        blocks.push_back(b);
    }
    return test::bz_stream(9, blocks);
}

// A text that ends in four equal bytes with no count behind them.
BzBlock ends_in_run(std::size_t literal, bool randomised) {
    BzBytes t;
    for (std::size_t i = 0; i < literal; ++i) t.push_back(static_cast<unsigned char>('A' + i % 2));
    t.push_back('q');
    t.insert(t.end(), 4, 'z');
    BzBlock b = test::block_of_text(t);
    b.randomised = randomised;
    return b;
}

// Blocks whose outputs reach exactly the record buffer's size at the end of the first.
BzBytes fills_buffer_at_block_end(bool then_end) {
    BzBytes first;
    std::uint32_t k = 0;
    while (first.size() + 300 < kRecordBufferSize) {
        first.insert(first.end(), 200 + k % 55, 'x');
        first.push_back(static_cast<unsigned char>('a' + k % 7));
        ++k;
    }
    first.insert(first.end(), kRecordBufferSize - first.size() - 1, 'y');
    first.push_back('!');
    std::vector<BzBlock> blocks = {test::block_of(first)};
    if (!then_end) blocks.push_back(test::block_of(text("the next block")));
    return test::bz_stream(2, blocks);
}

std::vector<Crafted> crafted() {
    std::vector<Crafted> c;
    const auto fixed = [](BzBytes s) { return [s] { return s; }; };
    c.push_back({"empty", fixed(compress({}, 9))});
    c.push_back({"one block", fixed(stream_of({text("one block of text")}))});
    c.push_back({"three blocks", fixed(stream_of({text("one"), text("two two"), text("three three three")}))});
    c.push_back({"nothing", fixed({})});
    c.push_back({"header only", fixed(text("BZh9"))});
    for (std::size_t at = 0; at < 4; ++at) {
        for (unsigned char v : {'b', '0', ':', 'Z'}) {
            c.push_back({"header byte " + std::to_string(at) + " " + std::string(1, static_cast<char>(v)),
                         [at, v] { return header_changed(at, v); }});
        }
    }
    for (std::size_t at = 4; at < 10; ++at) {
        c.push_back({"block magic byte " + std::to_string(at), [at] { return header_changed(at, 0x17); }});
        c.push_back({"block magic byte " + std::to_string(at) + " flipped", [at] {
                         BzBytes s = stream_of({text("magic")});
                         s[at] ^= 0x40;
                         return s;
                     }});
    }
    c.push_back({"end magic wrong", [] {
                     BzBytes s = stream_of({});
                     s[6] ^= 1;
                     return s;
                 }});
    c.push_back({"combined crc wrong", [] {
                     const std::uint32_t wrong = 12345;
                     return test::bz_stream(9, {small_block(), small_block()}, &wrong);
                 }});
    c.push_back({"block crc wrong", edited([](BzBlock& b) { b.crc ^= 1; })});
    c.push_back({"last block crc wrong", [] {
                     BzBlock last = small_block();
                     last.crc ^= 0x80000000u;
                     return test::bz_stream(9, {small_block(), last});
                 }});
    // Tables.
    c.push_back({"no byte values", edited([](BzBlock& b) { b.used.clear(); })});
    for (int g : {0, 1, 7}) c.push_back({"groups " + std::to_string(g), edited([g](BzBlock& b) { b.groups = g; })});
    c.push_back({"no selectors", edited([](BzBlock& b) { b.selectors.clear(); })});
    c.push_back({"selector past the tables", edited([](BzBlock& b) { b.selectors = {2}; })});
    c.push_back({"selector at the last table of six", edited([](BzBlock& b) {
                     b.groups = 6;
                     b.lengths.assign(6, b.lengths[0]);
                     b.selectors = {5};
                 })});
    for (int start : {0, 21, 31}) {
        c.push_back({"first length " + std::to_string(start), edited([start](BzBlock& b) { b.start_length = start; })});
    }
    c.push_back({"a length down to 0", edited([](BzBlock& b) { b.lengths[1][2] = 0; })});
    c.push_back({"a length up to 21", edited([](BzBlock& b) { b.lengths[0][3] = 21; })});
    // Alphabet of four (a, b): an incomplete code read where no code lies: 21 bits go.
    c.push_back({"unused code", raw_symbols({3, 3, 3, 3}, bits_of(std::string(40, '1')))});
    c.push_back({"unused code, input ends first", [] {
                     BzBytes s = raw_symbols({3, 3, 3, 3}, bits_of(std::string(40, '1')))();
                     s.resize(s.size() - 12);
                     return s;
                 }});
    // Lengths that overfill the code space: every one-bit value is a symbol.
    c.push_back({"overfull code", raw_symbols({1, 1, 1, 1}, bits_of("0000101001010011" + std::string(30, '0')))});
    c.push_back({"overfull long code", raw_symbols({20, 20, 20, 1}, bits_of("11111111111111111111"
                                                                            "0"
                                                                            "1" +
                                                                            std::string(60, '0')))});
    // Codes of every length up to 20: one symbol each, two of 20 bits.
    c.push_back({"long codes", edited([](BzBlock& b) {
                     b.used.clear();
                     for (int v = 0; v < 19; ++v) b.used.push_back(static_cast<unsigned char>('a' + v));
                     std::vector<int> lengths;
                     for (int l = 1; l <= 20; ++l) lengths.push_back(l);
                     lengths.push_back(20);
                     b.lengths.assign(2, lengths);
                     b.symbols.clear();
                     for (int s : {19, 2, 18, 17, 3, 0, 1, 0, 10, 19, 12}) b.symbols.push_back(s);
                     b.symbols.push_back(b.alphabet() - 1);
                     b.selectors = {0};
                     b.origin = 1;
                 })});
    // Selectors: more than 18,002 are read and the rest dropped.
    for (std::size_t n : {std::size_t{18002}, std::size_t{18003}, std::size_t{32767}}) {
        c.push_back({"selectors " + std::to_string(n), edited([n](BzBlock& b) { b.selectors.resize(n, 1); })});
    }
    c.push_back({"symbols beyond the selectors", edited([](BzBlock& b) {
                     b.symbols.insert(b.symbols.begin(), 60, 2);
                     b.selectors = {0};
                 })});
    // The origin.
    c.push_back({"origin at the header's limit", edited([](BzBlock& b) { b.origin = 10 + 900000; })});
    c.push_back({"origin past the header's limit", edited([](BzBlock& b) { b.origin = 10 + 900001; })});
    c.push_back({"origin past the header's limit, level 1", edited([](BzBlock& b) { b.origin = 100011; }, 1)});
    c.push_back({"origin at the block's end", edited([](BzBlock& b) {
                     b.origin = static_cast<std::uint32_t>(
                         test::rle1(text("a small block, a small block, with aaaaaaaaaa and bbbb")).size());
                 })});
    c.push_back({"origin at the block's last row", edited([](BzBlock& b) {
                     b.origin = static_cast<std::uint32_t>(
                                    test::rle1(text("a small block, a small block, with aaaaaaaaaa and bbbb")).size()) -
                                1;
                 })});
    // Zero runs and the block's size.
    // The block's text: one byte, the run, one byte.
    c.push_back({"run and byte fill a level 1 block", [] { return test::bz_stream(1, {run_block(100000 - 2)}); }});
    c.push_back({"byte past a full block", [] { return test::bz_stream(1, {run_block(100000 - 1)}); }});
    c.push_back({"run past a level 1 block", [] { return test::bz_stream(1, {run_block(100000)}); }});
    c.push_back({"21 run symbols", [] { return test::bz_stream(9, {run_block(1, 20)}); }});
    c.push_back({"22 run symbols", [] { return test::bz_stream(9, {run_block(1, 21)}); }});
    c.push_back({"30 run symbols", [] { return test::bz_stream(9, {run_block(1, 29)}); }});
    c.push_back({"run too long for the block", [] { return test::bz_stream(9, {run_block(1000000)}); }});
    c.push_back(
        {"run too long for the block, then its end", [] { return test::bz_stream(1, {run_block(200000, 0, true)}); }});
    c.push_back(
        {"run that fills the block, then its end", [] { return test::bz_stream(1, {run_block(99999, 0, true)}); }});
    // Blocks long enough for the inverse transform's several walks, whose last column is no
    // transform's: the chain from the origin misses rows.
    c.push_back({"each row its own cycle", [] {
                     BzBlock b = run_block(0);
                     b.symbols = {};
                     test::put_run(b.symbols, 9000);
                     b.symbols.push_back(2);
                     test::put_run(b.symbols, 9000);
                     b.symbols.push_back(b.alphabet() - 1);
                     b.selectors.assign((b.symbols.size() + 49) / 50, 0);
                     b.origin = 12345;
                     return test::bz_stream(1, {b});
                 }});
    c.push_back({"several cycles", [] {
                     BzBlock b = test::block_of(noise(30000, 11, 6));
                     std::swap(b.symbols[100], b.symbols[7000]);
                     return test::bz_stream(1, {b, small_block()});
                 }});
    // Randomised blocks.
    c.push_back({"randomised bit set, crc fails", [] {
                     BzBytes s = compress(noise(3000, 3, 20) + BzBytes(500, 'r'), 9);
                     s[14] ^= 0x80;
                     return s;
                 }});
    c.push_back({"randomised blocks", [] {
                     return randomised_stream({noise(5000, 4, 3) + BzBytes(900, 'q'), text("short"),
                                               noise(80000, 5, 40) + BzBytes(3000, 0)});
                 }});
    // A text that ends on four equal bytes: the count is the byte the chain gives next. The
    // block is written; libbz2 counts it only when randomised, and stops.
    c.push_back({"run cut at the block's end",
                 [] { return test::bz_stream(9, {small_block(), ends_in_run(40, false), small_block()}); }});
    c.push_back({"run cut at the block's end, randomised",
                 [] { return test::bz_stream(9, {small_block(), ends_in_run(1000, true), small_block()}); }});
    c.push_back({"run cut at the first block's end", [] { return test::bz_stream(9, {ends_in_run(3, false)}); }});
    // Randomised texts of these lengths have a flipped byte at or near their end, the count
    // past it among them.
    for (std::size_t literal = 600; literal < 626; ++literal) {
        c.push_back({"run cut at the end of a randomised text of " + std::to_string(literal + 5),
                     [literal] { return test::bz_stream(9, {ends_in_run(literal, true)}); }, kSmallOut});
    }
    // The output buffer full at a block's end, inside a block, inside the cut run.
    c.push_back({"fills the buffer at a block's end, a block behind", [] { return fills_buffer_at_block_end(false); }});
    c.push_back({"fills the buffer at the last block's end", [] { return fills_buffer_at_block_end(true); }});
    c.push_back({"fills the buffer inside a block",
                 [] { return compress(noise(2000, 1) + BzBytes(kRecordBufferSize, 'w') + noise(2000, 2), 9); }});
    const std::size_t first = std::string("a small block, a small block, with aaaaaaaaaa and bbbb").size();
    for (std::size_t out : {first - 1, first, first + 1, first + 6, 2 * first, 3 * first}) {
        c.push_back({"small output " + std::to_string(out),
                     [] { return test::bz_stream(9, {small_block(), small_block(), small_block()}); }, out});
    }
    // The cut run's block: 40 literals and 'q', then four 'z' and as many more as the chain's
    // next byte says, its first ('A'): 110 bytes.
    for (std::size_t extra :
         {std::size_t{41}, std::size_t{45}, std::size_t{109}, std::size_t{110}, std::size_t{111}, std::size_t{300}}) {
        for (bool randomised : {false, true}) {
            c.push_back({"cut run, output of " + std::to_string(first + extra) + (randomised ? ", randomised" : ""),
                         [randomised] { return test::bz_stream(9, {small_block(), ends_in_run(40, randomised)}); },
                         first + extra});
        }
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Table, CraftedStream, ::testing::ValuesIn(crafted()),
                         [](const ::testing::TestParamInfo<Crafted>& info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// ---- What some cases mean in libbz2, so that the table above tests what it says.

TEST(Libbz2Cases, FullAtABlockEndGoesOnIntoTheNextBlock) {
    const BzBytes s = fills_buffer_at_block_end(false);
    const Outcome o = run_libbz2(s, kRecordBufferSize);
    EXPECT_EQ(o.counts.produced, kRecordBufferSize);
    // Past the first block's end (where the stream of it alone has its end marker), not as far
    // as the end marker.
    EXPECT_GT(o.counts.consumed, fills_buffer_at_block_end(true).size());
    EXPECT_LT(o.counts.consumed, s.size());
}

TEST(Libbz2Cases, RunCutAtTheEndIsWrittenButNotCounted) {
    const Outcome plain = run_libbz2(test::bz_stream(9, {ends_in_run(40, false)}), kSmallOut);
    EXPECT_EQ(plain.counts.produced, 0u);
    EXPECT_NE(plain.out[0], kUntouched);
    const Outcome randomised = run_libbz2(test::bz_stream(9, {ends_in_run(1000, true)}), kSmallOut);
    EXPECT_GT(randomised.counts.produced, 1000u);
}

TEST(Libbz2Cases, ClampedSelectorsAreAllRead) {
    BzBlock b = small_block();
    b.selectors.resize(32767, 1);
    const BzBytes s = test::bz_stream(9, {b});
    EXPECT_EQ(run_libbz2(s, kSmallOut).counts.consumed, s.size());
}

// ---- Every cut and every flipped bit of a small stream of three blocks.

TEST(Bzip2Damage, EveryCut) {
    const BzBytes s = test::bz_stream(9, {small_block(), ends_in_run(2, false), small_block()});
    const BzBytes whole = stream_of({text("one"), text("two two"), radials(3, 1)});
    for (const BzBytes* stream : {&s, &whole}) {
        for (std::size_t cut = 0; cut <= stream->size(); ++cut) {
            expect_same(BzBytes(stream->begin(), stream->begin() + static_cast<std::ptrdiff_t>(cut)), kSmallOut,
                        "cut at " + std::to_string(cut));
        }
    }
}

TEST(Bzip2Damage, FlippedBitsInALongBlock) {
    // Blocks that the inverse transform walks in several stretches.
    const BzBytes s = stream_of({noise(40000, 21, 12) + radials(30, 4), text("after")}, 1);
    std::uint32_t seed = 5;
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const std::size_t bit = 8 * 40 + seed % (8 * (s.size() - 40));
        BzBytes damaged(s);
        damaged[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        expect_same(damaged, kSmallOut * 2, "bit " + std::to_string(bit));
    }
}

TEST(Bzip2Damage, EveryFlippedBit) {
    const BzBytes s = stream_of({text("one"), radials(2, 3), text("three three three")});
    for (std::size_t bit = 0; bit < 8 * s.size(); ++bit) {
        BzBytes damaged(s);
        damaged[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        expect_same(damaged, kSmallOut, "bit " + std::to_string(bit));
    }
}

// ---- The real chunks' records, as the record loop finds them.

TEST(Bzip2RealData, EveryRecord) {
    const std::filesystem::path folder =
        std::filesystem::path(QUILVANE_SOURCE_DIR) / ".." / "shared" / "data" / "volume-185";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) GTEST_SKIP() << "no real chunks in " << folder;
    int records = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const BzBytes chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = chunk.size() >= 3 && chunk[0] == 'A' && chunk[1] == 'R' && chunk[2] == '2' ? 24 : 0;
        while (at + 4 < chunk.size()) {
            const BzBytes stream(chunk.begin() + static_cast<std::ptrdiff_t>(at + 4), chunk.end());
            const Outcome o = expect_same(stream, kRecordBufferSize, entry.path().filename().string());
            ++records;
            if (o.counts.consumed == 0 || o.counts.consumed == stream.size()) break;
            at += 4 + o.counts.consumed;
        }
    }
    EXPECT_GT(records, 0);
}

// ---- The record loop with our decoder: the stream after a record is found where libbz2 ends.

TEST(Bzip2Seam, DecompressStreamIsTheBuildsDecoder) {
    const BzBytes s = stream_of({radials(4, 2)});
    BzBytes ours(kSmallOut, 0), theirs(kSmallOut, 0);
    const StreamCounts a = decompress_stream(s.data(), s.size(), ours.data(), ours.size());
    const StreamCounts b = libbz2_decompress(s.data(), s.size(), theirs.data(), theirs.size());
    EXPECT_EQ(a.consumed, b.consumed);
    EXPECT_EQ(a.produced, b.produced);
    EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace quilvane
