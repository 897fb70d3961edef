// Draws the polar grid as a 1200 x 1200 plan view, band by band or whole, and set_pixel, the
// colour scale on its own. The pixel loop is render/kernels.inc, built for each kernel set; the
// azimuth row and gate of every pixel come from tables that the build generated with the exact
// float chain (render/disc.hpp), so no arc tangent or square root runs here.
#include "render/render.hpp"

#include <array>
#include <cstddef>

#include "render/colour_scale.hpp"
#include "render/disc.hpp"
#include "render/kernels.hpp"

namespace quilvane {
namespace {

Rgba scale_colour(float value) {
    if (value < kBands.front().from) return kBelowScale;
    for (std::size_t i = 1; i < kBands.size(); ++i) {
        if (value < kBands[i].from) return kBands[i - 1].colour;
    }
    return kBands.back().colour;
}

}  // namespace

void set_pixel(std::vector<unsigned char>& image, int x, int y, float value) {
    const Rgba c = scale_colour(value);
    unsigned char* p =
        image.data() + static_cast<std::size_t>(y) * kImageStride + static_cast<std::size_t>(x) * kChannels;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

GridRows grid_rows(const PolarGrid& grid) {
    GridRows rows{};
    for (std::size_t row = 0; row < kAzimuthRows; ++row) {
        const bool written = grid.row_written(row);
        rows.written[row] = written ? 1 : 0;
        rows.cells[row] = grid.row(row).data();  // kNoDataRow where not written, which stays in the cache
        for (const MirrorImage* image : kMirrorImages) {
            if (written && image_shows(*image, static_cast<int>(row))) rows.image_written[image->index] = 1;
        }
    }
    return rows;
}

void ReflectivityPicture::draw_rows(std::size_t first, std::size_t count, unsigned char* out,
                                    std::size_t stride) const {
    disc_kernels(best_kernel_set()).draw_rows(*rows_, first, count, out, stride);
}

RgbaImage render_reflectivity(const PolarGrid& grid) {
    RgbaImage image;
    ReflectivityPicture(grid).draw_rows(0, kImageSize, image.data(), kImageStride);
    return image;
}

}  // namespace quilvane
