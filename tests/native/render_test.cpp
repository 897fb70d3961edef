// Pixel mapping and colour scale of the plan view.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "render/render.hpp"

namespace quilvane {
namespace {

using Colour = std::array<unsigned char, 4>;
constexpr Colour kTransparent = {0, 0, 0, 0};
// Differs from kTransparent so that a cell without data can be told from one whose value lies
// below the scale.
constexpr Colour kNoDataColour = {15, 23, 42, 40};
constexpr Colour kMagenta = {255, 0, 255, 255};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Goes through write_row for every row, so the grid counts all of them as written.
void fill(PolarGrid& grid, float value) {
    for (std::size_t r = 0; r < kAzimuthRows; ++r) std::ranges::fill(grid.write_row(r), value);
}

// Returns the four bytes by value, so it can be called on a temporary image. There is no range
// check: x and y must be within 0 to 1199. For example, x 7 and y 3 give byte (3 * 1200 + 7) * 4 =
// 14428.
template <class Image>  // RgbaImage, or the byte vector that set_pixel takes
Colour pixel(const Image& image, int x, int y) {
    const unsigned char* p = image.data() + (static_cast<std::size_t>(y) * kImageSize + x) * kChannels;
    return {p[0], p[1], p[2], p[3]};
}

TEST(Render, EmptyGridShowsTheNoDataDiscOnly) {
    const auto grid = std::make_unique<PolarGrid>();
    const RgbaImage image = render_reflectivity(*grid);
    ASSERT_EQ(image.size(), kImageBytes);
    for (int y = 0; y < kImageSize; ++y) {
        for (int x = 0; x < kImageSize; ++x) {
            const int dx = x - 600;
            // Image rows count downwards while dy points north, hence the reversed subtraction.
            const int dy = 600 - y;
            // Compares squares in whole numbers, 360000 being 600 squared, so no rounding blurs
            // the edge. A pixel exactly 600 away is outside: x 0, y 600 gives 360000 and stays
            // transparent.
            const bool inside = dx * dx + dy * dy < 360000;
            ASSERT_EQ(pixel(image, x, y), inside ? kNoDataColour : kTransparent) << x << "," << y;
        }
    }
}

// The centre is pixel 600 of 0 to 1199, so offsets run from -600 to 599. Row 0 and column 0 are
// thus at least 600 away and outside the disc, while the last row and column reach into it at 599.
TEST(Render, FirstRowAndColumnStayTransparentWhateverTheGridHolds) {
    auto grid = std::make_unique<PolarGrid>();
    fill(*grid, 70.0f);
    const RgbaImage image = render_reflectivity(*grid);
    for (int i = 0; i < kImageSize; ++i) {
        EXPECT_EQ(pixel(image, i, 0), kTransparent);
        EXPECT_EQ(pixel(image, 0, i), kTransparent);
    }
    // The outermost pixels of the disc to the west, north, east and south, each 599 from the
    // centre.
    EXPECT_EQ(pixel(image, 1, 600), kMagenta);
    EXPECT_EQ(pixel(image, 600, 1), kMagenta);
    EXPECT_EQ(pixel(image, 1199, 600), kMagenta);
    EXPECT_EQ(pixel(image, 600, 1199), kMagenta);
}

// A pixel and the cell it must show: row is the azimuth in tenths of a degree clockwise from
// north, gate the distance in pixels with the fraction dropped.
struct Mapping {
    int x, y;
    std::size_t row, gate;
};

class Cells : public ::testing::TestWithParam<Mapping> {};

// Only the expected cell holds data: the pixel shows it, and no other cell reaches the pixel.
TEST_P(Cells, PixelReadsItsCell) {
    const Mapping& m = GetParam();
    auto grid = std::make_unique<PolarGrid>();
    grid->write_row(m.row)[m.gate] = 70.0f;
    const RgbaImage image = render_reflectivity(*grid);
    EXPECT_EQ(pixel(image, m.x, m.y), kMagenta);
    // The reverse grid catches what the first cannot: a pixel that mixes in neighbouring cells
    // could still come out magenta above, but here it would not show the plain no-data colour.
    auto other = std::make_unique<PolarGrid>();
    fill(*other, 70.0f);
    other->write_row(m.row)[m.gate] = kNoData;
    EXPECT_EQ(pixel(render_reflectivity(*other), m.x, m.y), kNoDataColour);
}

// Pixel 1023, 177 has dx and dy of 423: the angle is 45 degrees, row 450, and the distance 598.2,
// gate 598. West gives -90 degrees, which becomes 270 and row 2700. For 601, 1 the angle is about
// 0.096 degrees, or 0.96 of a row, and is cut to 0.
INSTANTIATE_TEST_SUITE_P(Table, Cells,
                         ::testing::Values(Mapping{600, 600, 0, 0},       // the radar
                                           Mapping{1, 600, 2700, 599},    // far west
                                           Mapping{600, 590, 0, 10},      // north
                                           Mapping{600, 610, 1800, 10},   // south
                                           Mapping{610, 600, 900, 10},    // east
                                           Mapping{590, 600, 2700, 10},   // west
                                           Mapping{601, 599, 450, 1},     // north-east diagonal, distance sqrt(2)
                                           Mapping{599, 599, 3150, 1},    // north-west diagonal
                                           Mapping{1023, 177, 450, 598},  // far along the north-east diagonal
                                           Mapping{600, 1, 0, 599},
                                           Mapping{601, 1, 0, 599}));  // atan2f(1, 599) is still in row 0

// Offsets from the centre, dx to the east and dy to the north.
struct GateCase {
    int dx, dy;
    std::size_t gate;
};

class Gates : public ::testing::TestWithParam<GateCase> {};

// Whatever its azimuth row: only the gate's cells hold data, then all cells but the gate's.
// The offsets include sums of squares one under a square (the root just under an integer) and
// exact squares, in all four quadrants.
TEST_P(Gates, PixelReadsTheGateOfItsDistance) {
    const GateCase& c = GetParam();
    const int x = 600 + c.dx;
    const int y = 600 - c.dy;
    auto grid = std::make_unique<PolarGrid>();
    // Fills the gate in all rows, a full ring, so an error in the azimuth cannot change the
    // outcome and a failure points at the distance.
    for (std::size_t r = 0; r < kAzimuthRows; ++r) grid->write_row(r)[c.gate] = 70.0f;
    EXPECT_EQ(pixel(render_reflectivity(*grid), x, y), kMagenta);
    auto other = std::make_unique<PolarGrid>();
    fill(*other, 70.0f);
    for (std::size_t r = 0; r < kAzimuthRows; ++r) other->write_row(r)[c.gate] = kNoData;
    EXPECT_EQ(pixel(render_reflectivity(*other), x, y), kNoDataColour);
}

// For -140, 568 the squares add up to 342224, one less than 585 squared. The root is about
// 584.9991, so the gate is 584; a root or table rounded up would give 585. The exact squares test
// the other side: 354, 472 adds up to 348100 and must give 590, not 589.
INSTANTIATE_TEST_SUITE_P(Table, Gates,
                         ::testing::Values(GateCase{2, 2, 2},                                   // 8 = 3² - 1
                                           GateCase{-2, -2, 2}, GateCase{-8, 4, 8},             // 80 = 9² - 1
                                           GateCase{4, -8, 8}, GateCase{3, -4, 5},              // 25 = 5²
                                           GateCase{-140, 568, 584},                            // 585² - 1
                                           GateCase{568, -140, 584}, GateCase{-34, -578, 578},  // 579² - 1
                                           GateCase{354, 472, 590},                             // 590²
                                           GateCase{-588, -91, 595},                            // 595²
                                           GateCase{0, -599, 599}));

// Used by two suites: Scale passes the value straight to set_pixel, CellValues puts it into a grid
// and renders it.
struct Band {
    float value;
    Colour colour;
};

class Scale : public ::testing::TestWithParam<Band> {};

TEST_P(Scale, SetPixelPicksTheBand) {
    std::vector<unsigned char> image(kImageBytes);
    set_pixel(image, 7, 3, GetParam().value);
    EXPECT_EQ(pixel(image, 7, 3), GetParam().colour) << GetParam().value;
    // The image starts as zeros, so transparent neighbours on both sides mean that set_pixel wrote
    // nothing outside its own four bytes.
    EXPECT_EQ(pixel(image, 6, 3), kTransparent);
    EXPECT_EQ(pixel(image, 8, 3), kTransparent);
}

// Each limit belongs to the band above it: 29.99 is still green, 30 is yellow. NaN is less than no
// limit, so it ends in the top band with infinity. The value -899 is merely below the scale here
// and comes out transparent.
INSTANTIATE_TEST_SUITE_P(Table, Scale,
                         ::testing::Values(Band{-899.0f, kTransparent}, Band{-20.5f, kTransparent},
                                           Band{-20.0f, {100, 120, 150, 100}}, Band{4.99f, {100, 120, 150, 100}},
                                           Band{5.0f, {0, 255, 255, 255}}, Band{15.0f, {0, 255, 0, 255}},
                                           Band{29.99f, {0, 255, 0, 255}}, Band{30.0f, {255, 255, 0, 255}},
                                           Band{40.0f, {255, 127, 0, 255}}, Band{50.0f, {255, 0, 0, 255}},
                                           Band{59.99f, {255, 0, 0, 255}}, Band{60.0f, kMagenta}, Band{kInf, kMagenta},
                                           Band{kNaN, kMagenta}));

class CellValues : public ::testing::TestWithParam<Band> {};

// Through the renderer, values at or below -900 and NaN are no data.
TEST_P(CellValues, RenderColoursTheCell) {
    auto grid = std::make_unique<PolarGrid>();
    // Row 900 is due east, so gate 10 is the pixel ten to the right of the centre, 610, 600.
    grid->write_row(900)[10] = GetParam().value;
    EXPECT_EQ(pixel(render_reflectivity(*grid), 610, 600), GetParam().colour) << GetParam().value;
}

// The limit itself is no data, while -899 is a value below the scale and turns transparent. NaN
// differs from the Scale table: the renderer sorts it out as no data before any band is chosen.
INSTANTIATE_TEST_SUITE_P(Table, CellValues,
                         ::testing::Values(Band{-900.0f, kNoDataColour}, Band{-899.0f, kTransparent},
                                           Band{kNaN, kNoDataColour}, Band{-kInf, kNoDataColour}, Band{kInf, kMagenta},
                                           Band{5.0f, {0, 255, 255, 255}}, Band{-20.0f, {100, 120, 150, 100}}));

}  // namespace
}  // namespace quilvane
