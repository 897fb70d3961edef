// The fixed colour scale of the plan view and the no-data colour: read-only values shared by
// set_pixel and the renderer's pixel loop.
#pragma once

#include <array>

namespace quilvane {

struct Rgba {
    unsigned char r, g, b, a;
};

struct Band {
    float from;  // the band holds values at or above this and under the next band's bound
    Rgba colour;
};

inline constexpr Rgba kBelowScale = {0, 0, 0, 0};  // under -20 dBZ
inline constexpr std::array<Band, 7> kBands = {{
    {-20.0f, {100, 120, 150, 100}},
    {5.0f, {0, 255, 255, 255}},
    {15.0f, {0, 255, 0, 255}},
    {30.0f, {255, 255, 0, 255}},
    {40.0f, {255, 127, 0, 255}},
    {50.0f, {255, 0, 0, 255}},
    {60.0f, {255, 0, 255, 255}},  // and NaN for set_pixel, which no "value < bound" test stops
}};
inline constexpr Rgba kNoDataColour = {15, 23, 42, 40};
inline constexpr float kNoDataThreshold = -900.0f;  // a cell must exceed this to count as data

}  // namespace quilvane
