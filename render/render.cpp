// Draws the polar grid as a 1200 x 1200 plan view. Every rounding step of the pixel-to-cell
// mapping is fixed, so that pictures compare byte for byte across builds and machines.
#include "render/render.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace quilvane {
namespace {

struct Rgba {
    unsigned char r, g, b, a;
};

struct Band {
    float below;  // the band holds values under this and at or above the previous band's bound
    Rgba colour;
};

constexpr std::array<Band, 7> kBands = {{
    {-20.0f, {0, 0, 0, 0}},
    {5.0f, {100, 120, 150, 100}},
    {15.0f, {0, 255, 255, 255}},
    {30.0f, {0, 255, 0, 255}},
    {40.0f, {255, 255, 0, 255}},
    {50.0f, {255, 127, 0, 255}},
    {60.0f, {255, 0, 0, 255}},
}};
constexpr Rgba kTopBand = {255, 0, 255, 255};  // 60 dBZ and above, and NaN
constexpr Rgba kNoDataColour = {15, 23, 42, 40};
constexpr float kNoDataThreshold = -900.0f;    // a cell must exceed this to count as data

constexpr int kRadarPosition = 600;            // column and row of the radar
constexpr float kDiscRadius = 600.0f;
constexpr double kPi = 3.141592653589793;
constexpr float kHalfTurnDegrees = 180.0f;
constexpr float kFullTurnDegrees = 360.0f;
constexpr float kRowsPerDegree = 10.0f;
constexpr int kRows = static_cast<int>(kAzimuthRows);

void put(std::vector<unsigned char>& image, int x, int y, Rgba c) {
    unsigned char* p = image.data() + static_cast<std::size_t>(y) * kImageStride +
                       static_cast<std::size_t>(x) * kChannels;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

// Azimuth row of a pixel offset, through the exact float chain: atan2f, times 180 in float,
// divided by pi in double and rounded back, +360 in float, times 10 in float, truncated.
int azimuth_row(float dx, float dy) {
    const float a = std::atan2(dx, dy);
    const float t = a * kHalfTurnDegrees;
    float bearing = static_cast<float>(static_cast<double>(t) / kPi);
    if (bearing < 0.0f) bearing = bearing + kFullTurnDegrees;
    return static_cast<int>(bearing * kRowsPerDegree) % kRows;
}

}  // namespace

void set_pixel(std::vector<unsigned char>& image, int x, int y, float value) {
    for (const Band& band : kBands) {
        if (value < band.below) {
            put(image, x, y, band.colour);
            return;
        }
    }
    put(image, x, y, kTopBand);
}

RgbaImage render_reflectivity(const PolarGrid& grid) {
    RgbaImage image(kImageBytes, 0);
    for (int j = 0; j < kImageSize; ++j) {
        const float dy = static_cast<float>(kRadarPosition - j);
        const float dy2 = dy * dy;
        for (int k = 0; k < kImageSize; ++k) {
            const float dx = static_cast<float>(k - kRadarPosition);
            const float r = std::sqrt(dx * dx + dy2);
            if (r >= kDiscRadius) continue;
            const int row = azimuth_row(dx, dy);
            const int gate = static_cast<int>(r);
            const float v = grid.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(gate)];
            if (v > kNoDataThreshold) {
                set_pixel(image, k, j, v);
            } else {
                put(image, k, j, kNoDataColour);
            }
        }
    }
    return image;
}

}  // namespace quilvane
