// The description of records and chunks: day numbers, the fields of the data header and volume
// data block, the radials counted as drawn against those the drawing writes, and reads at the
// end of the record buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "level2/describe.hpp"
#include "level2/messages.hpp"
#include "level2/records.hpp"
#include "record_builder.hpp"
#include "tests/fuzz/fuzz_targets.hpp"

namespace quilvane {
namespace {

using test::Bytes;
using test::operator+;
using test::put_f32;
using test::put_u16;
using test::put_u32;

// One day number and time of day with the date they stand for, or nullopt where utc_time must give
// none.
struct DayCase {
    std::uint32_t day;
    std::uint32_t millisecond;
    std::optional<UtcTime> expected;
};

class Days : public ::testing::TestWithParam<DayCase> {};

TEST_P(Days, GiveTheirDateOrNone) {
    EXPECT_EQ(utc_time(GetParam().day, GetParam().millisecond), GetParam().expected)
        << GetParam().day << " " << GetParam().millisecond;
}

// Day 1 is 1 January 1970, so a day number is one more than the days since that date: 20677 is
// 20676 days later, 11 August 2026. 65535 is the largest number the 16-bit day of a data header
// can hold. The rest stand on either side of a limit: the last day of year 9999 and the day after
// it, day 0, and 86'400'000 ms, one past the last millisecond of a day.
INSTANTIATE_TEST_SUITE_P(Table, Days,
                         ::testing::Values(DayCase{1, 0, UtcTime{1970, 1, 1, 0}},
                                           DayCase{20677, 82'738'000, UtcTime{2026, 8, 11, 82'738'000}},
                                           DayCase{19783, 5, UtcTime{2024, 2, 29, 5}},  // a leap day
                                           DayCase{65535, 86'399'999, UtcTime{2149, 6, 5, 86'399'999}},
                                           DayCase{2'932'897, 0, UtcTime{9999, 12, 31, 0}},
                                           DayCase{2'932'898, 0, std::nullopt}, DayCase{0, 0, std::nullopt},
                                           DayCase{1, 86'400'000, std::nullopt},
                                           DayCase{0xFFFFFFFFu, 0xFFFFFFFFu, std::nullopt}));

// Message 31 fields that the drawing never reads.
struct Site {
    // radial() copies exactly four characters from here, so a replacement must have at least four.
    std::string icao = "KABC";
    std::uint32_t millisecond = 1000;
    std::uint16_t day = 20677;
    float elevation_angle = 0.5f;
};

constexpr std::size_t kVolumeBlockSize = 44;

// Builds the block from zeros, so the fields without a parameter read as 0. Offsets count from the
// block's name: latitude at 8, longitude at 12, site height at 16, feedhorn height at 18, VCP at
// 40. The cut tests below depend on these places.
Bytes volume_block(float latitude, float longitude, std::int16_t height, std::uint16_t feedhorn, std::uint16_t vcp,
                   std::uint16_t declared = kVolumeBlockSize) {
    Bytes b(kVolumeBlockSize);
    b[0] = 'R';
    b[1] = 'V';
    b[2] = 'O';
    b[3] = 'L';
    put_u16(b, 4, declared);
    put_f32(b, 8, latitude);
    put_f32(b, 12, longitude);
    // The signed height travels as its 16-bit pattern: -12 is stored as 65524 and must be read
    // back as -12.
    put_u16(b, 16, static_cast<std::uint16_t>(height));
    put_u16(b, 18, feedhorn);
    put_u16(b, 40, vcp);
    return b;
}

// Takes the block from the shared builder and overwrites the range of the first gate at byte 10
// and the gate interval at byte 12, both in metres. Each gate has code 100, and 0 gates give a
// block without data.
Bytes reflectivity(std::size_t gates, std::uint16_t range = 2125, std::uint16_t interval = 250) {
    Bytes b = test::moment_block(test::Block{Bytes(gates, 100)});
    put_u16(b, 10, range);
    put_u16(b, 12, interval);
    return b;
}

// A Message 31 behind a CTM header, from whole blocks in pointer order.
Bytes radial(float azimuth, const std::vector<Bytes>& blocks, unsigned char elevation = 1, const Site& site = {}) {
    // The fixed head takes 32 bytes and is followed by one 4-byte pointer per block; bytes not set
    // below stay 0.
    Bytes data(32 + 4 * blocks.size());
    for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<unsigned char>(site.icao[i]);
    put_u32(data, 4, site.millisecond);
    put_u16(data, 8, site.day);
    put_f32(data, 12, azimuth);
    data[22] = elevation;
    put_f32(data, 24, site.elevation_angle);
    put_u16(data, 30, static_cast<std::uint16_t>(blocks.size()));
    // Pointers count from the start of the data header, not of the message. With two blocks the
    // first lies at 32 + 8 = 40, and behind a 44-byte volume block the second lies at 84.
    std::size_t at = data.size();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        put_u32(data, 32 + 4 * k, static_cast<std::uint32_t>(at));
        at += blocks[k].size();
    }
    for (const Bytes& block : blocks) data = data + block;
    // The message size is counted in units of two bytes, so an odd length would lose its last byte
    // in the division below.
    if (data.size() % 2) data.push_back(0);
    Bytes header(16);
    // The size covers the 16-byte message header as well as the data, but not the CTM header put
    // in front at the end.
    put_u16(header, 0, static_cast<std::uint16_t>((16 + data.size()) / 2));
    header[3] = 31;
    return test::with_ctm(header + data);
}

ChunkDescription describe(const Bytes& record) {
    // describe_record gets a buffer of the full record size plus the length in use. The bytes
    // behind the record are zeros, and the record must fit into the buffer.
    Bytes buffer(kRecordBufferSize);
    std::copy(record.begin(), record.end(), buffer.begin());
    return describe_record(buffer, record.size());
}

TEST(Describe, ReadsTheDataHeaderAndTheVolumeDataBlock) {
    // The second radial differs from the first in station, time, elevation angle and volume block,
    // so each expected value below tells which radial it was taken from: the station and volume
    // data from the first, the last time from the second.
    const Site second{"KXYZ", 61'000, 20678, 1.25f};
    const Bytes record = radial(10.0f, {volume_block(35.25f, -97.5f, -12, 20, 212), reflectivity(600)}) +
                         radial(20.0f, {volume_block(1.0f, 2.0f, 3, 4, 5), reflectivity(600)}, 2, second);
    const ChunkDescription d = describe(record);
    EXPECT_TRUE(d.level2_data);
    EXPECT_EQ(d.verdict(), Verdict::drawn);
    EXPECT_EQ(d.icao, (std::array<char, 4>{'K', 'A', 'B', 'C'}));
    EXPECT_EQ(d.radials_drawn, 2u);
    EXPECT_EQ(d.first_radial_time, (UtcTime{2026, 8, 11, 1000}));
    EXPECT_EQ(d.last_radial_time, (UtcTime{2026, 8, 12, 61'000}));
    // 35.25 and -97.5 have exact float forms, so they can be compared without a tolerance.
    EXPECT_EQ(d.latitude, 35.25f);
    EXPECT_EQ(d.longitude, -97.5f);
    EXPECT_EQ(d.site_height_m, -12);
    EXPECT_EQ(d.feedhorn_height_m, 20);
    EXPECT_EQ(d.vcp, 212);
    EXPECT_EQ(d.first_gate_range_m, 2125);
    EXPECT_EQ(d.gate_interval_m, 250);
    // That time comes from a chunk's volume header, and a record described by itself has none.
    EXPECT_FALSE(d.volume_header_time);
    // The array is indexed by the elevation number itself, so entry 0 exists and must stay unset,
    // like all others but 1 and 2.
    for (std::size_t n = 0; n < kElevationNumbers; ++n) EXPECT_EQ(d.elevation_seen[n], n == 1 || n == 2) << n;
    EXPECT_EQ(d.elevation_angle[1], 0.5f);
    EXPECT_EQ(d.elevation_angle[2], 1.25f);
}

TEST(Describe, EmptyAndShortRecords) {
    const ChunkDescription none = describe(Bytes{});
    EXPECT_EQ(none.verdict(), Verdict::no_level2_data);
    // 27 bytes are one short of a CTM header and a message header, 12 + 16, so no message can be
    // read. A record that isn't empty still counts as Level II data, hence the other verdict.
    const ChunkDescription zeros = describe(Bytes(27));
    EXPECT_EQ(zeros.verdict(), Verdict::no_lowest_cut_reflectivity);
    EXPECT_FALSE(zeros.icao);
}

TEST(Describe, ChunkHeaderStandsInForTheRadialsSite) {
    // The 24 bytes of a volume header: 12 of text, the day at 12, the milliseconds at 16 and the
    // station at 20. Day and time are both 32 bits wide here, while the day in a radial's data
    // header has 16.
    Bytes header(24);
    const std::string text = "AR2V0006.185";
    std::copy(text.begin(), text.end(), header.begin());
    put_u32(header, 12, 20677);
    put_u32(header, 16, 82'738'000);
    header[20] = 'K';
    header[21] = 'H';
    header[22] = 'D';
    header[23] = 'R';
    const auto described = [](const Bytes& chunk) { return describe_chunk(chunk.data(), chunk.size()); };
    const ChunkDescription alone = described(header);
    EXPECT_EQ(alone.verdict(), Verdict::no_lowest_cut_reflectivity);
    EXPECT_EQ(alone.icao, (std::array<char, 4>{'K', 'H', 'D', 'R'}));
    EXPECT_EQ(alone.volume_header_time, (UtcTime{2026, 8, 11, 82'738'000}));
    // Cut by one byte, it is no header: nothing at all is left.
    EXPECT_EQ(described(Bytes(header.begin(), header.end() - 1)).verdict(), Verdict::no_level2_data);
    // Elevation 5 isn't drawn, so the verdict stays as it was, yet the radial's own station KABC
    // takes the place of the header's KHDR.
    const Bytes stream = test::compress(radial(10.0f, {reflectivity(600)}, 5));
    const ChunkDescription with_radial = described(header + test::control_word(stream.size()) + stream);
    EXPECT_EQ(with_radial.icao, (std::array<char, 4>{'K', 'A', 'B', 'C'}));
    EXPECT_EQ(with_radial.verdict(), Verdict::no_lowest_cut_reflectivity);
}

TEST(Describe, InvalidValuesAreLeftOut) {
    // The literal is split because a hex escape takes in every hex digit that follows: in one
    // piece, B and C would become part of the escape instead of the last two letters.
    Site odd{
        "K\x01"
        "BC",
        86'400'000, 20677, std::numeric_limits<float>::quiet_NaN()};
    // Each value is just outside what is accepted: a time of 86'400'000 ms, an angle that is NaN,
    // an infinite latitude, a longitude of -180.5 and a gate interval of 0.
    const ChunkDescription d = describe(
        radial(10.0f, {volume_block(std::numeric_limits<float>::infinity(), -180.5f, 1, 2, 3), reflectivity(600, 0, 0)},
               1, odd));
    // A bad field costs only itself: the radial is still counted as drawn, its elevation is seen,
    // and the VCP from the same volume block is kept.
    EXPECT_EQ(d.radials_drawn, 1u);
    EXPECT_FALSE(d.icao);
    EXPECT_FALSE(d.first_radial_time);
    EXPECT_FALSE(d.last_radial_time);
    EXPECT_TRUE(d.elevation_seen[1]);
    EXPECT_FALSE(d.elevation_angle[1]);
    EXPECT_FALSE(d.latitude);
    EXPECT_FALSE(d.longitude);
    EXPECT_EQ(d.vcp, 3);
    EXPECT_FALSE(d.gate_interval_m);  // an interval of 0
    EXPECT_FALSE(d.first_gate_range_m);
}

// Both radials start at 2125 m and differ only in the interval, 250 against 500, yet the range is
// dropped too: the two values are given together or not at all.
TEST(Describe, DifferentGatesLeaveNoRangeOrInterval) {
    const ChunkDescription d =
        describe(radial(10.0f, {reflectivity(600)}) + radial(20.0f, {reflectivity(600, 2125, 500)}));
    EXPECT_EQ(d.radials_drawn, 2u);
    EXPECT_FALSE(d.first_gate_range_m);
    EXPECT_FALSE(d.gate_interval_m);
}

// Rows that hold data after the drawing walk of the same record.
std::size_t radials_written(const Bytes& record, const std::vector<float>& azimuths) {
    // Runs the drawing's own walk over the same buffer layout that describe() uses, so the two
    // counts can be compared.
    Bytes buffer(kRecordBufferSize);
    std::copy(record.begin(), record.end(), buffer.begin());
    auto grid = std::make_unique<PolarGrid>();
    extract_reflectivity(buffer, record.size(), *grid);
    std::size_t n = 0;
    // Rows are a tenth of a degree apart, so azimuth 10 is row 100. A row counts if its first
    // column holds data, and the comparison adds 0 or 1.
    for (float azimuth : azimuths) n += grid->row(static_cast<std::size_t>(azimuth * 10.0f))[0] != kNoData;
    return n;
}

// A record and the number of its radials that the drawing must write and the description must
// count.
struct Agreement {
    const char* name;
    Bytes record;
    std::size_t drawn;
};

class Agreements : public ::testing::TestWithParam<Agreement> {};

TEST_P(Agreements, CountedRadialsAreTheOnesDrawn) {
    const Agreement& c = GetParam();
    // The table places radials only at 10, 20 and NaN, so the rows of 30 and 40 must stay empty.
    const std::vector<float> azimuths = {10.0f, 20.0f, 30.0f, 40.0f};
    // Both walks are held to the number in the table, not just to each other, so a mistake they
    // share is seen as well.
    EXPECT_EQ(radials_written(c.record, azimuths), c.drawn) << c.name;
    EXPECT_EQ(describe(c.record).radials_drawn, c.drawn) << c.name;
}

const Bytes kDrawn10 = radial(10.0f, {reflectivity(600)});
const Bytes kDrawn20 = radial(20.0f, {reflectivity(600)});

// The radial at 20 degrees behind most cases shows whether the walk goes on: in the first four, 1
// means that the radial before it was passed over and this one reached. After 16 zero bytes it
// isn't reached, so only the radial at 10 counts. A radial with two REF blocks counts once, which
// gives 2 with its neighbour. In the last case nine volume blocks push the REF block to the tenth
// pointer, which isn't looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, Agreements,
    ::testing::Values(Agreement{"elevation_3", radial(10.0f, {reflectivity(600)}, 3) + kDrawn20, 1},
                      Agreement{"no_REF", radial(10.0f, {volume_block(1, 2, 3, 4, 5)}) + kDrawn20, 1},
                      Agreement{"azimuth_without_row", radial(std::nanf(""), {reflectivity(600)}) + kDrawn20, 1},
                      Agreement{"no_gates", radial(10.0f, {reflectivity(0)}) + kDrawn20, 1},
                      Agreement{"two_REF_blocks", radial(10.0f, {reflectivity(600), reflectivity(300)}) + kDrawn20, 2},
                      Agreement{"behind_padded_frame", kDrawn10 + test::framed_message(2) + kDrawn20, 2},
                      Agreement{"behind_zero_padding", kDrawn10 + Bytes(16) + kDrawn20, 1},
                      Agreement{"blocks_past_count",
                                radial(10.0f, {volume_block(1, 2, 3, 4, 5), volume_block(1, 2, 3, 4, 5),
                                               volume_block(1, 2, 3, 4, 5), volume_block(1, 2, 3, 4, 5),
                                               volume_block(1, 2, 3, 4, 5), volume_block(1, 2, 3, 4, 5),
                                               volume_block(1, 2, 3, 4, 5), volume_block(1, 2, 3, 4, 5),
                                               volume_block(1, 2, 3, 4, 5), reflectivity(600)}),
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

// The radial of `tail` placed so that it ends exactly at the end of a full record buffer, the
// walk led there by filler messages.
ChunkDescription describe_at_the_end(const Bytes& tail) {
    // The record fills the whole buffer, so a read past the record is also a read past the
    // vector's bytes, where a memory checker can see it. The tail must be no longer than the
    // buffer, or the subtraction for its start would wrap.
    Bytes buffer(kRecordBufferSize);
    const std::size_t start = kRecordBufferSize - tail.size();
    fuzz::lay_filler_chain(buffer, start, false);
    std::copy(tail.begin(), tail.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    return describe_record(buffer, kRecordBufferSize);
}

// Cuts the radial short after `keep` bytes and makes its declared size fit what is kept.
Bytes cut(Bytes message, std::size_t keep) {
    // The size field is at byte 12, right behind the CTM header, and counts two-byte units from
    // there: keeping 72 bytes gives (72 - 12) / 2 = 30. So keep must be even and leave the field
    // in place. The message is taken by value, and the caller's copy stays whole for the next cut.
    message.resize(keep);
    put_u16(message, 12, static_cast<std::uint16_t>((keep - 12) / 2));
    return message;
}

TEST(DescribeAtTheBufferEnd, VolumeDataBlockCutShortGivesOnlyWhatLiesInside) {
    // CTM header, message header, data header with two pointers: the volume block at 12 + 16 + 40.
    const Bytes whole = radial(10.0f, {volume_block(35.25f, -97.5f, 370, 20, 212), reflectivity(10)});
    const std::size_t block = 12 + 16 + 40;
    struct Case {
        std::size_t keep;
        bool latitude, feedhorn, vcp;
    };
    // The block's declared size stays 44 in each case, so the end of the buffer has to decide what
    // is read. 4 bytes keep only the name and 6 the name and size. 12 reach the end of the
    // latitude at 8 to 11, 20 the end of the feedhorn height at 18 and 19, and 42 the end of the
    // VCP at 40 and 41, two bytes before the block is complete.
    for (const Case c : {Case{block + 4, false, false, false}, Case{block + 6, false, false, false},
                         Case{block + 12, true, false, false}, Case{block + 20, true, true, false},
                         Case{block + 42, true, true, true}, Case{block + 44, true, true, true}}) {
        const ChunkDescription d = describe_at_the_end(cut(whole, c.keep));
        EXPECT_EQ(d.latitude.has_value(), c.latitude) << c.keep;
        EXPECT_EQ(d.feedhorn_height_m.has_value(), c.feedhorn) << c.keep;
        EXPECT_EQ(d.vcp.has_value(), c.vcp) << c.keep;
        EXPECT_EQ(d.radials_drawn, 0u) << c.keep;  // the reflectivity block is past the end
        // The 32-byte head is whole in every case, so the elevation is noted even when no block
        // can be read.
        EXPECT_TRUE(d.elevation_seen[1]) << c.keep;
        if (c.vcp) EXPECT_EQ(d.vcp, 212) << c.keep;
    }
}

TEST(DescribeAtTheBufferEnd, DataHeaderCutShortIsPassedOver) {
    const Bytes whole = radial(10.0f, {volume_block(35.25f, -97.5f, 370, 20, 212)});
    // 28 bytes end right behind the message header. 58 leave 30 of the head's 32 bytes and cut off
    // the block count, its last field.
    for (std::size_t keep : {std::size_t{28}, std::size_t{28 + 30}}) {
        const ChunkDescription d = describe_at_the_end(cut(whole, keep));
        EXPECT_FALSE(d.icao) << keep;
        EXPECT_FALSE(d.elevation_seen[1]) << keep;
    }
    // With the whole 32-byte head, the radial counts, but its pointer lies past the end.
    const ChunkDescription head = describe_at_the_end(cut(whole, 28 + 32));
    EXPECT_TRUE(head.icao);
    EXPECT_FALSE(head.latitude);
}

TEST(DescribeAtTheBufferEnd, PointersPastTheEndAreNotFollowed) {
    Bytes message = radial(10.0f, {volume_block(1, 2, 3, 4, 5)});
    // The unchanged message gives its latitude, so the missing one below can only come from the
    // pointer.
    EXPECT_TRUE(describe_at_the_end(message).latitude);
    // The first pointer is at 12 + 16 + 32 = 60. Added in 32 bits to the data header's place, 28
    // bytes into the message, this value would wrap round to byte 12, inside the buffer; the end
    // check has to hold against that.
    put_u32(message, 12 + 16 + 32, 0xFFFFFFF0u);
    EXPECT_FALSE(describe_at_the_end(message).latitude);
    // A block name in the last four bytes of the buffer: its size field would lie past the end.
    const ChunkDescription name_only = describe_at_the_end(radial(10.0f, {Bytes{'R', 'V', 'O', 'L'}}));
    EXPECT_TRUE(name_only.elevation_seen[1]);
    EXPECT_FALSE(name_only.vcp);
}

}  // namespace
}  // namespace quilvane
