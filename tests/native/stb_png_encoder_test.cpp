// The copies of the library's own writer (any CPU, and x86-64-v3) must write the same file for
// every image, and the copy chosen at run time must be one of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "quilvane/kernel_set.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "render/render.hpp"
#include "tests/stb/stb_png_encoder.hpp"

namespace {

using quilvane::RgbaImage;

// The writer's callback; context is the vector that encoded passes in. The bytes are copied, so
// the writer's buffer need not outlive the call. assign replaces earlier contents, so the file has
// to arrive in a single call.
void collect(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(context);
    const auto* p = static_cast<const unsigned char*>(data);
    bytes->assign(p, p + size);
}

using Encoder = int (*)(const unsigned char*, quilvane::PictureShape, std::size_t, quilvane::StbPngWrite*, void*);

std::vector<unsigned char> encoded(const RgbaImage& image, Encoder encoder) {
    std::vector<unsigned char> bytes;
    const quilvane::PictureShape shape{quilvane::kImageSize, quilvane::kImageSize, quilvane::kChannels};
    // Zero means failure. The check does not stop the test, and the vector then stays empty if
    // collect was never called.
    EXPECT_NE(encoder(image.data(), shape, quilvane::kImageStride, collect, &bytes), 0);
    return bytes;
}

// Spreads the levels evenly from 0: 3 levels give 0, 127 and 254, and 256 give every byte value.
// levels must be 2 to 256, since levels - 1 is a divisor. Alpha is noise too.
RgbaImage noise_image(unsigned seed, unsigned levels) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<unsigned> byte(0, levels - 1);
    RgbaImage image;
    for (unsigned char& b : image) b = static_cast<unsigned char>(byte(random) * (255 / (levels - 1)));
    return image;
}

RgbaImage gradient_image() {
    RgbaImage image;
    for (std::size_t i = 0; i < image.size(); ++i) {
        const std::size_t x = i / 4 % quilvane::kImageSize, y = i / quilvane::kImageStride;
        // Each channel climbs at its own rate along x. At x 10, y 2 the four bytes are 4, 6, 9 and
        // 11; larger results wrap at 256.
        image[i] = static_cast<unsigned char>((x * (i % 4 + 1) + y * 3) >> 2);
    }
    return image;
}

// Bands in sectors and rings, like a rendered sweep with weather in it.
RgbaImage banded_render() {
    quilvane::PolarGrid grid;
    for (std::size_t row = 0; row < quilvane::kAzimuthRows; ++row) {
        for (std::size_t gate = 0; gate < quilvane::kGates; ++gate) {
            // Sectors are 50 rows wide and rings 40 gates deep, and one patch in three stays
            // without data. The values run from -25 to 64 and so cross every limit of the colour
            // scale.
            if ((row / 50 + gate / 40) % 3 != 0)
                grid.write_row(row)[gate] = static_cast<float>((row + gate) % 90) - 25.0f;
        }
    }
    return quilvane::render_reflectivity(grid);
}

// Holds a function instead of an image, so each picture is only built when its test runs.
struct ImageCase {
    std::string name;
    RgbaImage (*make)();
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class EncoderCopies : public testing::TestWithParam<ImageCase> {};

TEST_P(EncoderCopies, WriteTheSameBytes) {
    const RgbaImage image = GetParam().make();
    const std::vector<unsigned char> baseline = encoded(image, quilvane::encode_png_stb_portable);
    // Two failed writers would both leave empty vectors, which compare equal, so the baseline's
    // size is asserted first.
    ASSERT_GT(baseline.size(), 57u);
    EXPECT_EQ(encoded(image, quilvane::encode_png_stb), baseline);
#if QUILVANE_X86_64_KERNELS
    // Asked before the call because unsupported instructions would end the whole test program. The
    // comparison above has already been made by then.
    if (!quilvane::kernel_set_runs(quilvane::KernelSet::x86_64_v3))
        GTEST_SKIP() << "this CPU cannot run the x86-64-v3 copy";
    EXPECT_EQ(encoded(image, quilvane::encode_png_stb_x86_64_v3), baseline);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Images, EncoderCopies,
    testing::Values(ImageCase{"Blank", [] { return RgbaImage(); }},
                    ImageCase{"EmptyDisc", [] { return quilvane::render_reflectivity(quilvane::PolarGrid()); }},
                    ImageCase{"BandedRender", banded_render}, ImageCase{"Gradient", gradient_image},
                    ImageCase{"FewLevelNoise", [] { return noise_image(7, 3); }},
                    ImageCase{"Noise", [] { return noise_image(11, 256); }}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
