// Polar grid to plan-view raster with the fixed colour scale.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "quilvane/picture.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "render/kernels.hpp"

namespace quilvane {

// The plan view of a grid, radar at column 600, row 600, north up, one pixel per gate: a
// 1200 x 1200 RGBA picture drawn from the grid whenever its rows are asked for. The grid must
// outlive it and stay as it is meanwhile.
class ReflectivityPicture final : public Picture {
public:
    explicit ReflectivityPicture(const PolarGrid& grid) : rows_(std::make_unique<GridRows>(grid_rows(grid))) {}

    PictureShape shape() const noexcept override { return {kImageSize, kImageSize, kChannels}; }
    void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const override;

private:
    std::unique_ptr<const GridRows> rows_;
};

// The whole plan view at once.
RgbaImage render_reflectivity(const PolarGrid& grid);

// Colours pixel (x, y) of a 1200-pixel-wide RGBA image by the scale; x and y are not checked.
void set_pixel(std::vector<unsigned char>& image, int x, int y, float value);

}  // namespace quilvane
