// read_volume from C++, as a renderer would use it: the model's arrays for a few radials, and
// reads at the ends of what it is given: every prefix of an uncompressed volume in a buffer of
// exactly its size, and messages whose blocks run past their declared end at the end of a record.
// The sanitizer and memcheck runs give the bounds their teeth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "level2/volume.hpp"
#include "record_builder.hpp"
#include "tests/fuzz/fuzz_targets.hpp"
#include "volume_bytes.hpp"

namespace quilvane {
namespace {

using test::Block;
using test::Bytes;
using test::operator+;
using test::put_u16;
using test::put_u32;
using test::Radial;

Bytes words(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (std::uint16_t v : values) out = out + Bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return out;
}

Bytes header(const char* version) {
    Bytes b(24);
    std::memcpy(b.data(), version, 9);
    std::memcpy(b.data() + 9, "042", 3);
    put_u32(b, 12, 20677);
    std::memcpy(b.data() + 20, "KABC", 4);
    return b;
}

// A Message 1 radial in its frame: REF, VEL and SW of a few gates each.
Bytes message1(std::uint16_t azimuth_code, std::uint16_t number) {
    Bytes frame(2432);
    Bytes body(2404);
    put_u16(body, 8, azimuth_code);
    put_u16(body, 10, number);
    put_u16(body, 16, 1);     // elevation number
    put_u16(body, 22, 1000);  // surveillance gate interval
    put_u16(body, 24, 250);   // Doppler gate interval
    put_u16(body, 26, 4);     // surveillance gates
    put_u16(body, 28, 6);     // Doppler gates
    put_u16(body, 36, 100);
    put_u16(body, 38, 104);
    put_u16(body, 40, 110);
    put_u16(body, 42, 2);
    for (std::size_t g = 0; g < 16; ++g) body[100 + g] = static_cast<unsigned char>(10 + g);
    put_u16(frame, 12, 1208);
    frame[15] = 1;
    std::copy(body.begin(), body.end(), frame.begin() + 28);
    return frame;
}

Bytes radial31(float azimuth, std::uint16_t number) {
    return test::with_ctm(
        test::message31(Radial{azimuth,
                               {Block{Bytes{0, 1, 66, 67}, 2.0f, 66.0f, "REF", std::nullopt, 8, 2125, 250},
                                Block{words({0, 1, 1000, 65535}), 100.0f, 0.0f, "ZDR", std::nullopt, 16}},
                               2,
                               std::nullopt,
                               std::nullopt,
                               1000u * number,
                               20677,
                               number,
                               0.5f}));
}

// The bytes as a heap block of exactly their size, so that a read past them is caught.
std::unique_ptr<unsigned char[]> exact(const Bytes& bytes, std::size_t size) {
    auto copy = std::make_unique<unsigned char[]>(std::max<std::size_t>(size, 1));
    std::copy_n(bytes.begin(), size, copy.get());
    return copy;
}

TEST(VolumeReader, GivesEveryMomentAsArrays) {
    const Bytes record = radial31(10.0f, 1) + radial31(11.0f, 2) + radial31(10.0f, 1);  // the last a repeat
    const Bytes stream = test::compress(record);
    const Bytes chunk = header("AR2V0006.") + test::control_word(stream.size()) + stream;
    const Volume volume = read_volume(chunk.data(), chunk.size());
    ASSERT_EQ(volume.sweeps.size(), 1u);
    const Sweep& sweep = volume.sweeps[0];
    EXPECT_EQ(sweep.number, 2u);
    EXPECT_EQ(sweep.radials(), 2u);
    EXPECT_EQ(sweep.fixed_angle, 0.5);
    ASSERT_EQ(sweep.moments.size(), 2u);
    const Moment& ref = sweep.moments[0];
    const Moment& zdr = sweep.moments[1];
    EXPECT_EQ(ref.name, "REF");
    EXPECT_EQ(ref.word_bits, 8u);
    EXPECT_EQ(ref.gates, 4u);
    EXPECT_EQ(ref.first_gate_range_m[1], 2125.0f);
    EXPECT_EQ(ref.gate_interval_m[1], 250.0f);
    const std::vector<std::uint8_t> flags(ref.flags().data(), ref.flags().data() + 4);
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{kBelowThreshold, kRangeFolded, kValidGate, kValidGate}));
    EXPECT_TRUE(std::isnan(ref.data().data()[0]));
    EXPECT_EQ(ref.data().data()[2], 0.0f);
    EXPECT_EQ(ref.data().data()[3], 0.5f);
    EXPECT_EQ(zdr.name, "ZDR");
    EXPECT_EQ(zdr.word_bits, 16u);
    EXPECT_EQ(zdr.raw16().data()[7], 65535);
    EXPECT_EQ(zdr.data().data()[6], 10.0f);
    EXPECT_EQ(volume.volume_number, 42);

    const Volume velocity_only = read_volume(chunk.data(), chunk.size(), MomentChoice::only(MomentKind::zdr));
    ASSERT_EQ(velocity_only.sweeps[0].moments.size(), 1u);
    EXPECT_EQ(velocity_only.sweeps[0].moments[0].kind(), MomentKind::zdr);
}

TEST(VolumeReader, EveryPrefixOfAnUncompressedVolumeStaysInside) {
    const Bytes volume = header("AR2V0001.") + message1(4096, 1) + radial31(20.0f, 2) + message1(8192, 3) +
                         test::framed_message(2) + radial31(21.0f, 4);
    std::size_t last = 0;
    for (std::size_t size = 0; size <= volume.size(); ++size) {
        const auto copy = exact(volume, size);
        const Volume read = read_volume(copy.get(), size);
        std::size_t radials = 0;
        for (const Sweep& sweep : read.sweeps) radials += sweep.radials();
        EXPECT_GE(radials, last) << size;
        last = radials;
    }
    EXPECT_EQ(last, 4u);
}

TEST(VolumeReader, BlocksPastTheirMessageAtTheEndOfARecord) {
    const Bytes whole = radial31(30.0f, 1);
    // The message declares ever fewer halfwords; the record ends where the message does.
    for (std::size_t halfwords = 8; 12 + 2 * halfwords <= whole.size(); ++halfwords) {
        Bytes record = whole;
        put_u16(record, 12, static_cast<std::uint16_t>(halfwords));
        record.resize(12 + 2 * halfwords);
        const auto copy = exact(record, record.size());
        const Volume read = read_record_volume({copy.get(), record.size()}, record.size());
        for (const Sweep& sweep : read.sweeps) {
            for (const Moment& moment : sweep.moments) EXPECT_LE(moment.gates, 4u) << halfwords;
        }
    }
}

// The fuzz target's filler chain leads the drawing walk to the end of a full record buffer; the
// reading walk steps where it does, so it is led there too.
TEST(VolumeReader, WalksWhereTheDrawingWalkDoes) {
    const Bytes tail = radial31(30.0f, 1);
    Bytes buffer(kRecordBufferSize);
    const std::size_t start = (kRecordBufferSize - tail.size()) & ~std::size_t{1};
    fuzz::lay_filler_chain(buffer, start, false);
    std::copy(tail.begin(), tail.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    const Volume read = read_record_volume(buffer, kRecordBufferSize);
    ASSERT_EQ(read.sweeps.size(), 1u);
    EXPECT_EQ(read.sweeps[0].azimuth, std::vector<float>{30.0f});
    // Without the CTM header in front, as the drawing walk also reads it.
    const Bytes bare(tail.begin() + 12, tail.end());
    const Volume unheaded = read_record_volume(bare, bare.size());
    ASSERT_EQ(unheaded.sweeps.size(), 1u);
    EXPECT_EQ(unheaded.sweeps[0].radials(), 1u);
}

TEST(VolumeReader, ReadingIsTheSameEveryTime) {
    const Bytes record = radial31(10.0f, 1) + message1(100, 2);
    const Bytes stream = test::compress(record);
    const Bytes chunk = test::control_word(stream.size()) + stream;
    EXPECT_EQ(test::volume_bytes(read_volume(chunk.data(), chunk.size())),
              test::volume_bytes(read_volume(chunk.data(), chunk.size())));
    EXPECT_FALSE(test::volume_bytes(read_volume(chunk.data(), chunk.size())).empty());
}

}  // namespace
}  // namespace quilvane
