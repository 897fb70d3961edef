// The geometry of the plan view, shared by the renderer and by the build-time generator of its
// tables: which pixels lie inside the range disc, the float chain that gives a pixel's azimuth
// row and gate, and how one quadrant's table entries serve all four quadrants.
//
// Functions that the renderer calls at run time are static: the renderer's pixel loop is also
// built for x86-64-v3 CPUs in a unit of its own, which must not lend an out-of-line copy of any
// of them to the code that runs on other CPUs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"

namespace quilvane {

inline constexpr int kRadarPosition = 600;  // column and row of the radar
inline constexpr int kDiscReach = 600;      // no pixel this many rows or columns away is inside
inline constexpr float kDiscRadius = 600.0f;
// A pixel is inside when sqrtf(dx² + dy²) < 600.0; for integer offsets that is dx² + dy² < 600²
// (the generator checks it for every pixel).
inline constexpr int kDiscRadiusSquared = kDiscReach * kDiscReach;

// How many columns across from the radar's column the disc reaches at `up` rows from the
// radar's row (either way): the largest across with across² + up² < 600², or -1 if none.
constexpr int disc_reach(int up) {
    const int room = kDiscRadiusSquared - up * up;
    if (room <= 0) return -1;
    int across = 0;  // across² < room
    while ((across + 1) * (across + 1) < room) ++across;
    return across;
}

// The quadrant tables hold one entry per pixel with across 0..disc_reach(up), for up 0..599,
// in that order; `at[up]` is where each up starts, and at[600] is the number of entries. A plain
// array, so that reading it calls no function.
struct QuadrantStarts {
    std::size_t at[kDiscReach + 1];
};

constexpr QuadrantStarts quadrant_starts() {
    QuadrantStarts starts{};
    for (int up = 0; up < kDiscReach; ++up) {
        starts.at[up + 1] = starts.at[up] + static_cast<std::size_t>(disc_reach(up) + 1);
    }
    return starts;
}

inline constexpr QuadrantStarts kQuadrantStarts = quadrant_starts();
inline constexpr const std::size_t* kQuadrantStart = kQuadrantStarts.at;
inline constexpr std::size_t kQuadrantPixels = kQuadrantStart[kDiscReach];

// The distance of a pixel offset from the radar: the float square root of dx² + dy², summed in
// float. The sum is an exact integer, so the result is the correctly rounded root.
inline float pixel_distance(float dx, float dy) { return std::sqrt(dx * dx + dy * dy); }

// The gate of a pixel inside the disc: its distance truncated.
inline int pixel_gate(float dx, float dy) { return static_cast<int>(pixel_distance(dx, dy)); }

// Azimuth row of a pixel offset: atan2f, times 180 in float, divided by pi in double and rounded
// back, +360 in float when negative, times 10 in float, truncated, modulo 3600.
inline int azimuth_row(float dx, float dy) {
    constexpr double kPi = 3.141592653589793;
    constexpr float kHalfTurnDegrees = 180.0f;
    constexpr float kFullTurnDegrees = 360.0f;
    constexpr float kRowsPerDegree = 10.0f;
    const float a = std::atan2(dx, dy);
    const float t = a * kHalfTurnDegrees;
    float bearing = static_cast<float>(static_cast<double>(t) / kPi);
    if (bearing < 0.0f) bearing = bearing + kFullTurnDegrees;
    return static_cast<int>(bearing * kRowsPerDegree) % static_cast<int>(kAzimuthRows);
}

// An entry of the quadrant row table is the row of the pixel `across` east and `up` north of the
// radar in its low bits, plus one correction bit for each of the four mirror images of that
// pixel. The symmetry gives an image's bearing exactly (b, 360 - b, 180 - b, 180 + b), and its
// row is base + the entry's row (negated where flip is -1), or one more where the float rounding
// of that bearing says so. The quadrant gate table holds each pixel's gate, the same in all four
// images. The generator checks every pixel of the disc.
//
// An image's pixels show rows of its quarter of the turn only: the kQuarterRows rows from
// first_row on (modulo 3600), which reach a row beyond the quarter on either side. The
// generator checks that too; the renderer passes over an image with none of them written.
struct MirrorImage {
    int east;   // dx = east * across
    int north;  // dy = north * up
    int base;
    int flip;  // 0 or -1: x ^ flip - flip is x or -x
    unsigned bit;
    int index;  // in kMirrorImages
    int first_row;
};

inline constexpr unsigned kEntryRowBits = 12;  // rows 0..3599
inline constexpr std::uint16_t kEntryRowMask = (1u << kEntryRowBits) - 1;
inline constexpr int kQuarterRows = 903;  // a quarter turn's 900 rows, its end row, and one either side
inline constexpr int kMirrorImageCount = 4;
inline constexpr MirrorImage kNorthEast = {1, 1, 0, 0, kEntryRowBits, 0, 3599};  // its bit is always 0
inline constexpr MirrorImage kNorthWest = {-1, 1, 3599, -1, kEntryRowBits + 1, 1, 2699};
inline constexpr MirrorImage kSouthEast = {1, -1, 1799, -1, kEntryRowBits + 2, 2, 899};
inline constexpr MirrorImage kSouthWest = {-1, -1, 1800, 0, kEntryRowBits + 3, 3, 1799};
inline constexpr const MirrorImage* kMirrorImages[kMirrorImageCount] = {&kNorthEast, &kNorthWest, &kSouthEast,
                                                                        &kSouthWest};

// Whether row lies among the rows that the image's pixels can show.
static constexpr bool image_shows(const MirrorImage& image, int row) {
    const int rows = static_cast<int>(kAzimuthRows);
    return (row - image.first_row + rows) % rows < kQuarterRows;
}

// The image that draws the pixel at (dx, dy): the east images own the radar's column and the
// north images the radar's row.
static constexpr const MirrorImage& mirror_image_of(int dx, int dy) {
    if (dy >= 0) return dx >= 0 ? kNorthEast : kNorthWest;
    return dx >= 0 ? kSouthEast : kSouthWest;
}

static constexpr int image_row(std::uint16_t entry, const MirrorImage& image) {
    const int row = static_cast<int>(entry & kEntryRowMask);
    return image.base + ((row ^ image.flip) - image.flip) + static_cast<int>((entry >> image.bit) & 1u);
}

}  // namespace quilvane
