// Polar grid to plan-view raster with the fixed colour scale.
#pragma once

#include <vector>

#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"

namespace quilvane {

// Radar at column 600, row 600, north up, one pixel per gate.
RgbaImage render_reflectivity(const PolarGrid& grid);

// Colours pixel (x, y) of a 1200-pixel-wide RGBA image by the scale; x and y are not checked.
void set_pixel(std::vector<unsigned char>& image, int x, int y, float value);

}  // namespace quilvane
