// The shipped renderer, and each copy of its pixel loop that this build and CPU have, against a
// plain per-pixel reference, byte for byte. The reference calls the platform's atan2f and sqrtf
// for every pixel through the exact float chain, so any shortcut in the renderer (tables,
// symmetry, vectorising) has to land every pixel on the same row and gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "quilvane/kernel_set.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "render/kernels.hpp"
#include "render/render.hpp"

namespace {

using quilvane::kAzimuthRows;
using quilvane::kGates;
using quilvane::kNoData;
using quilvane::PolarGrid;
using quilvane::RgbaImage;

constexpr int kCentre = 600;
constexpr float kRadius = 600.0f;
constexpr double kPi = 3.141592653589793;

std::array<unsigned char, 4> reference_colour(float v) {
    if (v < -20.0f) return {0, 0, 0, 0};
    if (v < 5.0f) return {100, 120, 150, 100};
    if (v < 15.0f) return {0, 255, 255, 255};
    if (v < 30.0f) return {0, 255, 0, 255};
    if (v < 40.0f) return {255, 255, 0, 255};
    if (v < 50.0f) return {255, 127, 0, 255};
    if (v < 60.0f) return {255, 0, 0, 255};
    return {255, 0, 255, 255};
}

int reference_row(float dx, float dy) {
    const float a = std::atan2(dx, dy);
    const float t = a * 180.0f;
    float b = static_cast<float>(static_cast<double>(t) / kPi);
    if (b < 0.0f) b = b + 360.0f;
    return static_cast<int>(b * 10.0f) % 3600;
}

RgbaImage reference_render(const PolarGrid& grid) {
    RgbaImage image;
    for (int j = 0; j < quilvane::kImageSize; ++j) {
        const float dy = static_cast<float>(kCentre - j);
        for (int k = 0; k < quilvane::kImageSize; ++k) {
            const float dx = static_cast<float>(k - kCentre);
            const float r = std::sqrt(dx * dx + dy * dy);
            if (r >= kRadius) continue;
            const float v = grid.row(reference_row(dx, dy))[static_cast<std::size_t>(r)];
            const std::array<unsigned char, 4> c =
                v > -900.0f ? reference_colour(v) : std::array<unsigned char, 4>{15, 23, 42, 40};
            std::copy(c.begin(), c.end(), image.begin() + (j * quilvane::kImageSize + k) * 4);
        }
    }
    return image;
}

// One value from each of the nine pixel colours inside the disc: no data, below -20, the 7 bands.
constexpr std::array<float, 9> kColourDigits = {kNoData, -30.0f, 0.0f, 10.0f, 20.0f, 35.0f, 45.0f, 55.0f, 70.0f};

// Cell (row, gate) holds the colour of digit `place` of row (or gate) written in base 9, so the
// images of all places together name the exact row and gate that every pixel read.
PolarGrid digit_grid(bool by_row, int place) {
    PolarGrid grid;
    int divisor = 1;
    for (int i = 0; i < place; ++i) divisor *= static_cast<int>(kColourDigits.size());
    for (std::size_t row = 0; row < kAzimuthRows; ++row) {
        for (std::size_t gate = 0; gate < kGates; ++gate) {
            const int n = static_cast<int>(by_row ? row : gate);
            grid.write_row(row)[gate] = kColourDigits[(n / divisor) % kColourDigits.size()];
        }
    }
    return grid;
}

PolarGrid random_grid() {
    constexpr std::array<float, 14> kSpecial = {-900.0f,
                                                -899.0f,
                                                -20.0f,
                                                5.0f,
                                                15.0f,
                                                30.0f,
                                                40.0f,
                                                50.0f,
                                                60.0f,
                                                -0.0f,
                                                std::numeric_limits<float>::quiet_NaN(),
                                                std::numeric_limits<float>::infinity(),
                                                -std::numeric_limits<float>::infinity(),
                                                std::nextafter(60.0f, 0.0f)};
    std::mt19937 random(185);
    std::uniform_real_distribution<float> value(-1000.0f, 100.0f);
    std::uniform_int_distribution<std::size_t> pick(0, kSpecial.size() * 4);
    PolarGrid grid;
    for (std::size_t r = 0; r < kAzimuthRows; ++r) {
        for (float& cell : grid.write_row(r)) {
            const std::size_t p = pick(random);
            cell = p < kSpecial.size() ? kSpecial[p] : value(random);
        }
    }
    return grid;
}

// Storm cells and a stratiform ring over gaps of no data, as a real sweep looks.
PolarGrid weather_grid() {
    PolarGrid grid;
    std::mt19937 random(88);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (std::size_t row = 0; row < kAzimuthRows; ++row) {
        const double az = static_cast<double>(row) / 10.0;
        for (std::size_t gate = 0; gate < kGates; ++gate) {
            const double cell = 55.0 * std::exp(-std::pow((az - 120.0) / 8.0, 2) -
                                                std::pow((static_cast<double>(gate) - 300.0) / 40.0, 2));
            const double ring = 25.0 * std::exp(-std::pow((static_cast<double>(gate) - 150.0) / 60.0, 2));
            const double v = cell + ring - 10.0 + noise(random);
            const bool gap = (row / 97) % 5 == 3 || gate < 5;
            grid.write_row(row)[gate] = gap || v < -15.0 ? kNoData : static_cast<float>(v);
        }
    }
    return grid;
}

// The grid of the richest real chunk at hand, or nothing when the data folder is absent.
bool real_grid(PolarGrid& grid) {
    const std::filesystem::path folder = std::filesystem::path(QUILVANE_SOURCE_DIR) / ".." / "shared" / "data";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    std::filesystem::path best;
    std::uintmax_t best_size = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) && entry.file_size(error) > best_size) {
            best_size = entry.file_size(error);
            best = entry.path();
        }
    }
    if (best.empty()) return false;
    std::ifstream in(best, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    quilvane::decode_chunk(bytes.data(), bytes.size(), grid);
    return true;
}

// Reports the first differing pixel rather than five million bytes.
void expect_same_image(const unsigned char* actual, const unsigned char* expected) {
    for (std::size_t i = 0; i < quilvane::kImageBytes; ++i) {
        if (actual[i] != expected[i]) {
            const std::size_t pixel = i / 4;
            FAIL() << "pixel column " << pixel % quilvane::kImageSize << ", row " << pixel / quilvane::kImageSize
                   << ", byte " << i % 4 << ": " << int{actual[i]} << " instead of " << int{expected[i]};
        }
    }
}

using DrawRows = void (*)(const quilvane::GridRows&, std::size_t, std::size_t, unsigned char*, std::size_t);

// A copy of the pixel loop on its own, in bands of band_rows rows (the last one shorter where
// they do not divide the image), into a buffer whose rows lie further apart than the image's.
// The buffer starts as junk, so every byte the loop leaves unwritten shows; the bytes between
// the rows must stay as they were.
std::vector<unsigned char> drawn_by(DrawRows copy, const PolarGrid& grid, std::size_t band_rows) {
    constexpr unsigned char kJunk = 0xA5;
    constexpr std::size_t kGap = 24;
    const std::size_t stride = quilvane::kImageStride + kGap;
    std::vector<unsigned char> band(band_rows * stride, kJunk);
    std::vector<unsigned char> image(quilvane::kImageBytes);
    const auto rows = std::make_unique<quilvane::GridRows>(quilvane::grid_rows(grid));
    for (std::size_t first = 0; first < quilvane::kImageSize; first += band_rows) {
        const std::size_t count = std::min<std::size_t>(band_rows, quilvane::kImageSize - first);
        std::fill(band.begin(), band.end(), kJunk);
        copy(*rows, first, count, band.data(), stride);
        for (std::size_t k = 0; k < count; ++k) {
            const unsigned char* row = band.data() + k * stride;
            std::copy_n(row, quilvane::kImageStride, image.begin() + (first + k) * quilvane::kImageStride);
            EXPECT_TRUE(
                std::all_of(row + quilvane::kImageStride, row + stride, [](unsigned char b) { return b == kJunk; }))
                << "bytes past row " << first + k;
        }
    }
    return image;
}

// The renderer as shipped, whole and in bands, then every copy of its pixel loop that can run
// here, in bands of a few heights.
void expect_every_copy_matches(const PolarGrid& grid, const RgbaImage& expected) {
    {
        SCOPED_TRACE("render_reflectivity");
        expect_same_image(quilvane::render_reflectivity(grid).data(), expected.data());
    }
    for (const quilvane::KernelSet set : quilvane::kKernelSets) {
        if (!quilvane::kernel_set_runs(set)) continue;
        const std::string name = std::string(quilvane::kernel_set_name(set)) + " copy";
        const DrawRows copy = quilvane::disc_kernels(set).draw_rows;
        for (std::size_t band_rows : {std::size_t{1}, std::size_t{13}, std::size_t{quilvane::kImageSize}}) {
            SCOPED_TRACE(std::string(name) + ", bands of " + std::to_string(band_rows) + " rows");
            expect_same_image(drawn_by(copy, grid, band_rows).data(), expected.data());
        }
    }
}

// Weather in a sector of the north-east quarter only, every other row of it written, and no
// other row of the grid ever written: the renderer passes over the other quarters, and over the
// blocks of pixels between the rows written, without reading them.
PolarGrid sector_grid() {
    PolarGrid grid;
    const PolarGrid weather = weather_grid();
    for (std::size_t row = 150; row < 700; row += 2) {
        std::copy(weather.row(row).begin(), weather.row(row).end(), grid.write_row(row).begin());
    }
    grid.write_row(3599)[599] = 70.0f;  // the north-west quarter's first row, and the last row there is
    return grid;
}

struct GridCase {
    std::string name;
    PolarGrid (*make)();
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class RenderMatchesReference : public testing::TestWithParam<GridCase> {};

TEST_P(RenderMatchesReference, ByteForByte) {
    const PolarGrid grid = GetParam().make();
    expect_every_copy_matches(grid, reference_render(grid));
}

INSTANTIATE_TEST_SUITE_P(Grids, RenderMatchesReference,
                         testing::Values(GridCase{"AllNoData", [] { return PolarGrid(); }},
                                         GridCase{"Random", random_grid}, GridCase{"Weather", weather_grid},
                                         GridCase{"Sector", sector_grid},
                                         GridCase{"RowDigit0", [] { return digit_grid(true, 0); }},
                                         GridCase{"RowDigit1", [] { return digit_grid(true, 1); }},
                                         GridCase{"RowDigit2", [] { return digit_grid(true, 2); }},
                                         GridCase{"RowDigit3", [] { return digit_grid(true, 3); }},
                                         GridCase{"GateDigit0", [] { return digit_grid(false, 0); }},
                                         GridCase{"GateDigit1", [] { return digit_grid(false, 1); }},
                                         GridCase{"GateDigit2", [] { return digit_grid(false, 2); }}),
                         [](const testing::TestParamInfo<GridCase>& info) { return info.param.name; });

TEST(RenderMatchesReference, RealChunk) {
    PolarGrid grid;
    if (!real_grid(grid)) {
        // A ../shared that is there but shows no chunks is a broken set-up, not an absent one.
        const std::filesystem::path shared = std::filesystem::path(QUILVANE_SOURCE_DIR) / ".." / "shared";
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(shared, error))) {
            FAIL() << shared << " is there, but no real chunks can be read in its data folder";
        }
        GTEST_SKIP() << "no real chunks in ../shared/data";
    }
    expect_every_copy_matches(grid, reference_render(grid));
}

TEST(SetPixelMatchesReference, EveryBandEdgeAndSpecialValue) {
    const std::array<float, 16> values = {-899.0f,
                                          -20.0f,
                                          std::nextafter(-20.0f, -30.0f),
                                          5.0f,
                                          15.0f,
                                          30.0f,
                                          40.0f,
                                          50.0f,
                                          60.0f,
                                          std::nextafter(60.0f, 0.0f),
                                          1e30f,
                                          -0.0f,
                                          std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::infinity(),
                                          49.999f,
                                          14.5f};
    for (const float v : values) {
        std::vector<unsigned char> image(quilvane::kImageBytes, 7);
        quilvane::set_pixel(image, 1199, 1199, v);
        const std::array<unsigned char, 4> c = reference_colour(v);
        EXPECT_TRUE(std::equal(c.begin(), c.end(), image.end() - 4)) << "value " << v;
        EXPECT_EQ(image[quilvane::kImageBytes - 5], 7) << "value " << v;
    }
}

}  // namespace
