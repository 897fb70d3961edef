// Draws the polar grid as a 1200 x 1200 plan view. The azimuth row of every pixel comes from a
// table that the build generated with the exact float chain (render/disc.hpp), so no arc tangent
// runs here; the gate is still the pixel's float square root, truncated.
#include "render/render.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "render/azimuth_rows.hpp"
#include "render/disc.hpp"

namespace quilvane {
namespace {

struct Rgba {
    unsigned char r, g, b, a;
};

struct Band {
    float from;  // the band holds values at or above this and under the next band's bound
    Rgba colour;
};

constexpr Rgba kBelowScale = {0, 0, 0, 0};  // under -20 dBZ
constexpr std::array<Band, 7> kBands = {{
    {-20.0f, {100, 120, 150, 100}},
    {5.0f, {0, 255, 255, 255}},
    {15.0f, {0, 255, 0, 255}},
    {30.0f, {255, 255, 0, 255}},
    {40.0f, {255, 127, 0, 255}},
    {50.0f, {255, 0, 0, 255}},
    {60.0f, {255, 0, 255, 255}},  // and NaN for set_pixel, which no "value < bound" test stops
}};
constexpr Rgba kNoDataColour = {15, 23, 42, 40};
constexpr float kNoDataThreshold = -900.0f;  // a cell must exceed this to count as data

// A pixel's four bytes as one word, in memory order whatever the byte order of the host.
using Pixel = std::uint32_t;
constexpr Pixel pixel(Rgba c) { return std::bit_cast<Pixel>(c); }

Rgba scale_colour(float value) {
    if (value < kBands.front().from) return kBelowScale;
    for (std::size_t i = 1; i < kBands.size(); ++i) {
        if (value < kBands[i].from) return kBands[i - 1].colour;
    }
    return kBands.back().colour;
}

// The colour of a cell as the renderer shows it: the no-data colour unless the value exceeds
// -900 (so NaN too), else the scale, which agrees with scale_colour there. Each bound passed
// replaces the colour through a mask rather than a branch, so that a run of pixels compiles to
// vector compares and blends.
Pixel cell_pixel(float value) {
    auto pick = [](bool passed, Pixel colour, Pixel p) {
        const Pixel mask = Pixel{0} - Pixel{passed};
        return (colour & mask) | (p & ~mask);
    };
    Pixel p = pick(value > kNoDataThreshold, pixel(kBelowScale), pixel(kNoDataColour));
    for (const Band& band : kBands) p = pick(value >= band.from, pixel(band.colour), p);
    return p;
}

}  // namespace

void set_pixel(std::vector<unsigned char>& image, int x, int y, float value) {
    const Rgba c = scale_colour(value);
    unsigned char* p = image.data() + static_cast<std::size_t>(y) * kImageStride +
                       static_cast<std::size_t>(x) * kChannels;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

RgbaImage render_reflectivity(const PolarGrid& grid) {
    RgbaImage image;
    std::array<const float*, kAzimuthRows> cells;
    for (std::size_t row = 0; row < kAzimuthRows; ++row) cells[row] = grid.rows[row].data();

    // The east half of the disc first, then the west half: half rows read fewer grid rows, which
    // then stay in cache for the next image row. Each half row in three passes: grid rows and
    // gates (vector arithmetic), cell values (the only scattered reads), colours (vector selects).
    std::array<int, kDiscReach> gates;
    std::array<int, kDiscReach> rows;
    std::array<float, kDiscReach> values;
    std::array<Pixel, kDiscReach> colours;
    for (const int east : {1, -1}) {
        const int from = east > 0 ? 0 : 1;  // the radar's column belongs to the east half
        for (int j = 0; j < kImageSize; ++j) {
            const int dy = kRadarPosition - j;
            const int up = dy < 0 ? -dy : dy;
            if (up >= kDiscReach) continue;
            const int reach = static_cast<int>(kQuadrantStart[up + 1] - kQuadrantStart[up]) - 1;
            if (reach < from) continue;
            const std::uint16_t* entries = kQuadrantAzimuthRows + kQuadrantStart[up];
            const MirrorImage& side = mirror_image_of(east, dy);
            const float dy2 = static_cast<float>(dy) * static_cast<float>(dy);
            for (int a = from; a <= reach; ++a) {
                const float dx = static_cast<float>(a);
                gates[a] = static_cast<int>(std::sqrt(dx * dx + dy2));
            }
            for (int a = from; a <= reach; ++a) rows[a] = image_row(entries[a], side);
            for (int a = from; a <= reach; ++a) values[a] = cells[rows[a]][gates[a]];
            // The colours in column order: across ascending in the east, descending in the west.
            const int count = reach - from + 1;
            if (east > 0) {
                for (int a = from; a <= reach; ++a) colours[a - from] = cell_pixel(values[a]);
            } else {
                for (int a = from; a <= reach; ++a) colours[reach - a] = cell_pixel(values[a]);
            }
            const int first_column = east > 0 ? kRadarPosition : kRadarPosition - reach;
            std::memcpy(image.data() + static_cast<std::size_t>(j) * kImageStride +
                            static_cast<std::size_t>(first_column) * kChannels,
                        colours.data(), static_cast<std::size_t>(count) * sizeof(Pixel));
        }
    }
    return image;
}

}  // namespace quilvane
