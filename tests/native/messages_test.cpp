// The message walk, radial selection and row rule, on hand-built records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "level2/messages.hpp"
#include "level2/records.hpp"
#include "record_builder.hpp"

namespace quilvane {
namespace {

using test::Block;
using test::Bytes;
using test::message31;
using test::Radial;
using test::radial;
using test::ref_block;
using test::with_ctm;
using test::operator+;

constexpr float kValue100 = (100.0f - 66.0f) / 2.0f;  // gate byte 100 at scale 2, offset 66

// The buffer and the grid last for one test. A walk replaces only the front of the buffer and adds
// to whatever the grid already holds, so a test that walks again after rows were written makes a
// new grid first. Otherwise the old rows would pass for results of the new walk.
class Walk : public ::testing::Test {
protected:
    Bytes buffer = Bytes(kRecordBufferSize);
    std::unique_ptr<PolarGrid> grid = std::make_unique<PolarGrid>();

    void walk(const Bytes& record) { walk(record, record.size()); }
    // The length is given apart from the record, so a test can put bytes into the buffer that the
    // walk is told lie past the end. The record itself must fit in kRecordBufferSize, as the copy
    // does not check.
    void walk(const Bytes& record, std::uint64_t length) {
        std::copy(record.begin(), record.end(), buffer.begin());
        extract_reflectivity(buffer, length, *grid);
    }
    // The rows that hold data, each of which the grid must know to be written: the renderer
    // takes an unmarked row for one of no data without looking.
    std::vector<std::size_t> written_rows() const {
        // Rows are collected in ascending order, so expected lists must be sorted too: a radial
        // that wraps past north lists its low rows first.
        std::vector<std::size_t> rows;
        for (std::size_t r = 0; r < kAzimuthRows; ++r) {
            for (float v : grid->row(r)) {
                if (v != kNoData) {
                    rows.push_back(r);
                    EXPECT_TRUE(grid->row_written(r)) << "row " << r;
                    break;
                }
            }
        }
        return rows;
    }
    std::size_t written_gates(std::size_t row) const {
        std::size_t n = 0;
        for (float v : grid->row(row)) n += v != kNoData;
        return n;
    }
};

// Gives a braced list a type and puts it in parentheses, without which the commas would split it
// into several arguments of EXPECT_EQ.
std::vector<std::size_t> rows_from(std::initializer_list<std::size_t> rows) { return rows; }
// Azimuth 0 gives t = 0 and the rows -3 to 3, of which the negative ones wrap to 3597, 3598 and
// 3599.
const std::vector<std::size_t> kRowsAtZero = rows_from({0, 1, 2, 3, 3597, 3598, 3599});

TEST_F(Walk, RadialBehindCtmWritesSevenRowsOfConvertedGates) {
    // The row centre t is the azimuth times 10, truncated: 45.26 gives 452.6, so t = 452, and
    // three rows on either side make 449 to 455.
    walk(radial(45.26f, 100));
    EXPECT_EQ(written_rows(), rows_from({449, 450, 451, 452, 453, 454, 455}));
    for (std::size_t r = 449; r <= 455; ++r) {
        EXPECT_EQ(written_gates(r), kGates);
        EXPECT_EQ(grid->row(r)[0], kValue100);
        EXPECT_EQ(grid->row(r)[599], kValue100);
    }
}

TEST_F(Walk, RadialWithoutCtmHeaderIsReadAtThePosition) {
    const Bytes plain = message31(Radial{0.75f, {ref_block(600, 100)}});
    walk(plain + plain);
    EXPECT_EQ(written_rows(), rows_from({4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Walk, ByteFifteenInCtmRangeIsTakenForACtmHeader) {
    // A bare message header whose byte 15 is 7: its size is then read from bytes 12-13 (zero).
    Bytes plain = message31(Radial{90.0f, {ref_block(600, 100)}});
    plain[15] = 7;
    walk(plain);
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, ShortRecordsAndZeroSizesWriteNothing) {
    const Bytes r = radial(10.0f, 100);
    // One byte less than the 12 bytes of CTM header and 16 of message header.
    walk(r, 27);  // the bytes are there, but the length says 27
    EXPECT_TRUE(written_rows().empty());
    Bytes zero_size = r;
    zero_size[12] = zero_size[13] = 0;  // halfword count 0 behind a CTM header
    // A count of 0 gives no distance to step by, so the walk must stop there. Had it gone on, the
    // second radial would have shown up around row 200.
    walk(zero_size + radial(20.0f, 100));
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, MessageThatFillsTheRecordExactlyIsHandled) {
    const Bytes r = radial(0.0f, 100);
    walk(r, r.size());
    EXPECT_EQ(written_rows(), kRowsAtZero);
}

TEST_F(Walk, MessageOneHalfwordOverTheRecordIsNotHandled) {
    const Bytes r = radial(0.0f, 100);
    // The last two gate bytes are still in the buffer, but the declared message now ends past the
    // length, and the whole radial is dropped rather than cut.
    walk(r, r.size() - 2);
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, RadialsFollowEachOtherByDeclaredSize) {
    // t = 5 and t = 15 give rows 2 to 8 and 12 to 18. The gap at 9 to 11 shows that each radial
    // kept to its own seven rows.
    walk(radial(0.5f, 100) + radial(1.5f, 100));
    EXPECT_EQ(written_rows(), rows_from({2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(Walk, ZeroPaddingBehindARadialEndsTheWalk) {
    // Sixteen zeros cover the size and type fields at the next position whether it is read with a
    // CTM header or without, so the size found there is zero.
    walk(radial(0.5f, 100) + Bytes(16) + radial(1.5f, 100));
    EXPECT_EQ(written_rows(), rows_from({2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Walk, PaddedFrameOfOtherMessageIsSteppedAsAWholeFrame) {
    // The declared size of the middle message ends inside its frame, where zero padding follows.
    // Stepping by that size alone would end the walk before the second radial.
    walk(radial(0.5f, 100) + test::framed_message(2) + radial(1.5f, 100));
    EXPECT_EQ(written_rows(), rows_from({2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(Walk, UnpaddedOtherMessageIsSteppedByDeclaredSize) {
    walk(test::framed_message(2, 40, false) + radial(1.5f, 100));
    EXPECT_EQ(written_rows(), rows_from({12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(Walk, PaddedFrameCutShortByTheRecordEndsTheWalk) {
    // The frame would end past the record's length: no jump, the zeros end the walk.
    Bytes frame = test::framed_message(2);
    frame.resize(2000);
    walk(frame, frame.size());
    EXPECT_TRUE(written_rows().empty());
    // And a radial placed where the full frame would end is not reached.
    Bytes record = test::framed_message(2) + radial(1.5f, 100);
    // One byte short of the 2432 of a full frame. The radial's bytes are in the buffer, so it is
    // the length that has to keep the walk from them.
    walk(record, 2431);
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, ZeroPaddingBehindAnotherMessageWithoutCtmEndsTheWalk) {
    Bytes message(16 + 80);
    // 48 halfwords are the 96 bytes of this message, counted from its own header since no CTM
    // header stands in front. The bytes behind it are zeros up to 2528, where the radial starts.
    test::put_u16(message, 0, 48);
    message[3] = 2;
    walk(message + Bytes(2432) + radial(1.5f, 100));
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, ElevationNumbersAboveTwoArePassedOver) {
    for (unsigned char elevation : {0, 1, 2, 3, 9}) {
        // Elevations 0 to 2 do write rows, which would make the check for 3 and 9 fail if the grid
        // were kept.
        grid = std::make_unique<PolarGrid>();
        walk(with_ctm(message31(Radial{0.0f, {ref_block(600, 100)}, elevation})));
        EXPECT_EQ(written_rows().empty(), elevation > 2) << int{elevation};
    }
}

TEST_F(Walk, BlockCountLimitsThePointersRead) {
    const Block ref = ref_block(600, 100);
    // Same gates, scale and offset as the REF block, so only the name tells them apart: a VEL
    // block taken for reflectivity would show up as written rows.
    const Block vel{Bytes(600, 100), 2.0f, 66.0f, "VEL"};
    // Count 3, REF behind pointer 4: never read.
    walk(with_ctm(message31(Radial{0.0f, {vel, vel, vel, ref}, 1, 3})));
    EXPECT_TRUE(written_rows().empty());
    // Count 12: pointer 9 is read, pointer 10 is not.
    std::vector<Block> nine(8, vel);
    nine.push_back(ref);
    walk(with_ctm(message31(Radial{0.0f, nine, 1, 12})));
    EXPECT_EQ(written_rows(), kRowsAtZero);
    grid = std::make_unique<PolarGrid>();
    std::vector<Block> ten(9, vel);
    ten.push_back(ref);
    walk(with_ctm(message31(Radial{0.0f, ten, 1, 12})));
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, ZeroCountPointerAndNameAreEachPassedOver) {
    walk(with_ctm(message31(Radial{0.0f, {ref_block(600, 100)}, 1, 0})));
    EXPECT_TRUE(written_rows().empty());
    // A null pointer is skipped and the next one still read.
    Bytes m = with_ctm(message31(Radial{0.0f, {ref_block(600, 100)}, 1, 2, std::vector<std::uint32_t>{0, 40}}));
    // Two pointers of 4 bytes follow the first 32 bytes of the data header, so the block starts at
    // 32 + 8 = 40, counted from that header. The second pointer therefore leads to the REF block.
    walk(m);
    EXPECT_EQ(written_rows(), kRowsAtZero);
    grid = std::make_unique<PolarGrid>();
    walk(with_ctm(message31(Radial{0.0f, {Block{Bytes(600, 100), 2.0f, 66.0f, "RHO"}}})));
    EXPECT_TRUE(written_rows().empty());
    Block no_gates = ref_block(600, 100);
    // The 600 gate bytes stay in the message; only the declared count is zero, and that count
    // decides how many are written.
    no_gates.gate_count = 0;
    walk(with_ctm(message31(Radial{0.0f, {no_gates}})));
    EXPECT_TRUE(written_rows().empty());
}

TEST_F(Walk, GateCountIsCappedAtTheGrid) {
    walk(radial(0.0f, 100, 700));
    EXPECT_EQ(written_gates(0), 600u);
    grid = std::make_unique<PolarGrid>();
    walk(radial(0.0f, 100, 100));
    EXPECT_EQ(written_gates(0), 100u);
    EXPECT_EQ(grid->row(0)[99], kValue100);
    EXPECT_EQ(grid->row(0)[100], kNoData);
}

TEST_F(Walk, GateValuesConvertInSinglePrecisionAndZeroAndOneWriteNothing) {
    walk(with_ctm(message31(Radial{0.0f, {Block{Bytes{2, 3, 66, 255, 0, 1}}}})));
    // With scale 2 and offset 66, byte 2 gives (2 - 66) / 2 = -32 and byte 255 gives 94.5. Byte 66
    // gives a true 0, which is data, while bytes 0 and 1 leave their gates as they were.
    const std::vector<float> expected = {-32.0f, -31.5f, 0.0f, 94.5f, kNoData, kNoData};
    for (std::size_t row : kRowsAtZero) {
        EXPECT_EQ(std::vector<float>(grid->row(row).begin(), grid->row(row).begin() + 6), expected);
    }
    // Odd scale: the difference and the quotient are the float ones, not doubles rounded
    // later. For byte 7 the two agree; for byte 4 they do not.
    grid = std::make_unique<PolarGrid>();
    walk(with_ctm(message31(Radial{0.0f, {Block{Bytes{7, 4}, 3.0f, 0.1f}}})));
    const float bytes[] = {7.0f, 4.0f};
    for (std::size_t g = 0; g < 2; ++g) {
        const float difference = bytes[g] - 0.1f;
        EXPECT_EQ(grid->row(0)[g], difference / 3.0f) << bytes[g];
    }
    // The case keeps its point only while a double chain gives another value.
    EXPECT_NE((4.0f - 0.1f) / 3.0f, static_cast<float>((4.0 - double{0.1f}) / 3.0));
}

TEST_F(Walk, LaterRadialsOverwriteExceptWhereTheirGatesAreZeroOrOne) {
    Bytes second_gates(600, 120);
    second_gates[5] = 0;
    second_gates[6] = 1;
    walk(radial(0.25f, 100) + with_ctm(message31(Radial{0.75f, {Block{second_gates}}})));
    // t = 2 writes rows 3599..5, t = 7 writes rows 4..10: rows 4 and 5 are shared.
    for (std::size_t row : {4u, 5u}) {
        EXPECT_EQ(grid->row(row)[0], (120.0f - 66.0f) / 2.0f);
        EXPECT_EQ(grid->row(row)[5], kValue100);
        EXPECT_EQ(grid->row(row)[6], kValue100);
    }
    // Row 3 belongs to the first radial alone. Row 6 belongs to the second alone, so its skipped
    // gate 5 has no earlier value beneath it and stays without data.
    EXPECT_EQ(grid->row(3)[0], kValue100);
    EXPECT_EQ(grid->row(6)[5], kNoData);
}

TEST_F(Walk, SeveralReflectivityBlocksWriteInPointerOrder) {
    // The second block has 300 gates and overwrites gates 0 to 299 with (120 - 66) / 2 = 27. Gate
    // 400 lies beyond it and keeps the 17 of the first block.
    walk(with_ctm(message31(Radial{0.0f, {ref_block(600, 100), ref_block(300, 120)}})));
    EXPECT_EQ(grid->row(0)[0], (120.0f - 66.0f) / 2.0f);
    EXPECT_EQ(grid->row(0)[400], kValue100);
}

struct AzimuthCase {
    float azimuth;
    std::vector<std::size_t> rows;  // empty: the radial is passed over
};

// Walk already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Azimuths : public Walk, public ::testing::WithParamInterface<AzimuthCase> {};

TEST_P(Azimuths, MapToSevenRows) {
    walk(radial(GetParam().azimuth, 100));
    EXPECT_EQ(written_rows(), GetParam().rows) << GetParam().azimuth;
}

// 359.95 gives t = 3599 and rows 3596 to 3602, the last three wrapping to 0, 1 and 2. -0.15 gives
// t = -1 and rows -4 to 2, which wrap to the same seven.
const std::vector<std::size_t> kRowsAtEnd = rows_from({0, 1, 2, 3596, 3597, 3598, 3599});
constexpr float kInf = std::numeric_limits<float>::infinity();

// One turn of 3600 is enough to bring negative rows into range down to t = -3597, whose lowest row
// is -3600. At t = -3598 the lowest is -3601, and the radial is passed over. At the other end
// 214748352 times 10 is 2147483520, which fits an int32, but adding 3603 goes past 2147483647.
INSTANTIATE_TEST_SUITE_P(Table, Azimuths,
                         ::testing::Values(AzimuthCase{0.0f, kRowsAtZero}, AzimuthCase{360.0f, kRowsAtZero},
                                           AzimuthCase{-0.05f, kRowsAtZero},  // -0.5 truncates to 0
                                           AzimuthCase{0.75f, rows_from({4, 5, 6, 7, 8, 9, 10})},
                                           AzimuthCase{45.26f, rows_from({449, 450, 451, 452, 453, 454, 455})},
                                           AzimuthCase{359.95f, kRowsAtEnd}, AzimuthCase{-0.15f, kRowsAtEnd},
                                           AzimuthCase{359.9f, kRowsAtEnd},  // float product is exactly 3599
                                           AzimuthCase{-359.7f, rows_from({0, 1, 2, 3, 4, 5, 6})},
                                           AzimuthCase{-359.75f, rows_from({0, 1, 2, 3, 4, 5, 6})},  // t = -3597
                                           AzimuthCase{-359.8f, {}},                                 // t = -3598
                                           AzimuthCase{std::numeric_limits<float>::quiet_NaN(), {}},
                                           AzimuthCase{kInf, {}}, AzimuthCase{-kInf, {}},
                                           AzimuthCase{3.0e8f, {}},          // product past int32
                                           AzimuthCase{214748352.0f, {}}));  // t fits, t + 3603 does not

// Steps the walk from 0 to target with large messages of another type.
void step_to(Bytes& buffer, std::size_t target) {
    constexpr std::size_t kStep = 12 + 2 * 65535;
    std::size_t at = 0;
    while (at < target) {
        // A message spans 12 bytes and twice its halfword count, at most 131082 bytes, and the
        // last one takes what is left. That rest must be even, or the rounded count would leave
        // the walk a byte short of the target.
        const std::size_t size = std::min(kStep, target - at);
        buffer[at + 12] = static_cast<unsigned char>((size - 12) / 2 >> 8);
        buffer[at + 13] = static_cast<unsigned char>((size - 12) / 2);
        buffer[at + 15] = 2;
        at += size;
    }
}

struct TailCase {
    const char* name;
    std::size_t from_end;  // where the Message 31's CTM header starts, counted from the end
    // Offset of the data block from the start of the data header; 36 is the place right behind a
    // single pointer.
    std::uint32_t pointer;
    std::uint16_t gates;
};

class BufferEnd : public Walk, public ::testing::WithParamInterface<TailCase> {};

TEST_P(BufferEnd, RadialReachingPastTheBufferIsPassedOver) {
    const TailCase& c = GetParam();
    const std::size_t position = kRecordBufferSize - c.from_end;
    step_to(buffer, position);
    Bytes tail = with_ctm(message31(Radial{0.0f, {ref_block(600, 100)}}));
    tail.resize(c.from_end);
    // The declared size ends the message exactly at the buffer's end, so the check against the
    // record's length lets it through. What stops the radial must then be the check on the part
    // that is cut off.
    test::put_u16(tail, 12, static_cast<std::uint16_t>((c.from_end - 12) / 2));  // fits the record
    if (c.from_end >= 12 + 16 + 36) test::put_u32(tail, 12 + 16 + 32, c.pointer);
    if (c.from_end >= 12 + 16 + 36 + 10) test::put_u16(tail, 12 + 16 + 36 + 8, c.gates);
    std::copy(tail.begin(), tail.end(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    // Called directly because walk() would copy its record over the messages that lead up to the
    // tail.
    extract_reflectivity(buffer, kRecordBufferSize, *grid);
    EXPECT_TRUE(written_rows().empty()) << c.name;
}

// Each case cuts one part: 62 bytes end inside the pointer at 60 to 63, 84 leave 20 of the 28
// bytes of the block head, and 192 leave 100 of the 600 gates. The last is not cut, but 0xFFFFFFF0
// added in 32 bits would wrap to 16 bytes before the data header, back inside the buffer.
INSTANTIATE_TEST_SUITE_P(Table, BufferEnd,
                         ::testing::Values(TailCase{"data header past the end", 28, 36, 600},
                                           TailCase{"pointers past the end", 12 + 16 + 34, 36, 600},
                                           TailCase{"block head past the end", 12 + 16 + 36 + 20, 36, 600},
                                           TailCase{"gate run past the end", 12 + 16 + 36 + 28 + 100, 36, 600},
                                           TailCase{"pointer far past the end", 12 + 16 + 36 + 28 + 600, 0xFFFFFFF0u,
                                                    600}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in the
                             // names of parameterised tests.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST_F(Walk, GateRunEndingExactlyAtTheBufferEndIsWritten) {
    const std::size_t size = 12 + 16 + 36 + 28 + 600;
    const std::size_t position = kRecordBufferSize - size;
    step_to(buffer, position);
    const Bytes tail = radial(0.0f, 100);
    // A longer tail would be copied past the buffer and a shorter one would not reach its end, so
    // the test stops here if the builder's layout changes.
    ASSERT_EQ(tail.size(), size);
    std::copy(tail.begin(), tail.end(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
    extract_reflectivity(buffer, kRecordBufferSize, *grid);
    EXPECT_EQ(written_rows(), kRowsAtZero);
}

}  // namespace
}  // namespace quilvane
