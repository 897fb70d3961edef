// Our PNG writer and its compressor against stb_image_write's own code, byte for byte, with
// every kernel set that this CPU runs. No row asks whether the output decodes: what stb writes
// is the answer, also where it is not a complete zlib stream (an empty input).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "png/deflate.hpp"
#include "png/writer.hpp"
#include "quilvane/picture.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "render/render.hpp"
#include "scratch_dir.hpp"
#include "tests/stb/stb_reference.hpp"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::read_file;

constexpr KernelSet kKernelSets[] = {KernelSet::portable, KernelSet::x86_64_v3};

std::string kernel_name(KernelSet set) { return set == KernelSet::portable ? "portable" : "x86_64_v3"; }

// The first difference, rather than megabytes of bytes.
testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want) {
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got.size() << " bytes instead of stb's " << want.size()
                                       << ", first difference at offset " << (g - got.begin());
}

Bytes compress(const Bytes& data, KernelSet set) {
    Bytes out(zlib_capacity(data.size()));
    out.resize(zlib_compress(data.data(), data.size(), out.data(), set));
    return out;
}

// ---- The compressor alone.

Bytes random_bytes(std::size_t size, unsigned seed, unsigned levels = 256) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<unsigned> value(0, levels - 1);
    Bytes b(size);
    for (unsigned char& v : b) v = static_cast<unsigned char>(value(random));
    return b;
}

// Random literals of eight bits, which stb keeps compressed: noise of all 256 values is longer
// compressed than stored, and stb's stored blocks would hide every decision of the compressor.
constexpr unsigned kShortLiterals = 144;

// Random bytes with a copy of their first `span` bytes `distance` bytes further on.
Bytes repeat_at(std::size_t distance, std::size_t span = 300, std::size_t shift = 0) {
    Bytes b = random_bytes(distance + span + 64, static_cast<unsigned>(distance + shift), kShortLiterals);
    std::copy_n(b.begin(), span, b.begin() + static_cast<std::ptrdiff_t>(distance + shift));
    return b;
}

// At i a short match from nearby; at i + 1 a long one from `distance` back, which makes i a
// literal only if it lies within the lazy test's window.
Bytes lazy_reach(std::size_t distance) {
    constexpr std::size_t kFar = 1000, kNear = 500, kShort = 10, kLong = 100;
    Bytes b = random_bytes(kFar + distance + kLong + 64, static_cast<unsigned>(distance), kShortLiterals);
    const std::size_t j = kFar + distance;
    std::copy_n(b.begin() + kFar, kLong, b.begin() + static_cast<std::ptrdiff_t>(j));
    const std::size_t i = j - 1;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i), kShort, b.begin() + static_cast<std::ptrdiff_t>(i - kNear));
    return b;
}

Bytes run_of(std::size_t length, unsigned char value, std::size_t before = 0) {
    Bytes b = random_bytes(before, 3, kShortLiterals);
    b.insert(b.end(), length, value);
    b.push_back(static_cast<unsigned char>(value ^ 0x5a));
    return b;
}

// One trigram again and again with different bytes behind it: its bucket fills and is trimmed.
Bytes crowded_bucket() {
    Bytes b;
    std::mt19937 random(5);
    for (int i = 0; i < 4000; ++i) {
        const unsigned char tail[] = {'a', 'b', 'c', static_cast<unsigned char>(random()),
                                      static_cast<unsigned char>(random() % 3)};
        b.insert(b.end(), std::begin(tail), std::end(tail));
    }
    return b;
}

// Text-like bytes from a few symbols: many short matches and lazy decisions.
Bytes few_symbols(std::size_t size) { return random_bytes(size, 17, 4); }

// 100 different bytes, so that nothing repeats and each is a literal of the fixed code: 8 bits
// below kShortLiterals, 9 from there on. With `long_ones` 9-bit literals the block takes
// 3 + 800 + long_ones + 7 bits, so that 30 of them end it exactly at stb's stored length of
// 2 + 100 + 5 bytes, where stb keeps the compressed form, and 31 one byte past it, where it stores.
constexpr std::size_t kLiteralsOnly = 100;
constexpr int kLongLiteralsAtStoredLength = 30;

Bytes literals_only(int long_ones) {
    Bytes b;
    unsigned char short_one = 0;
    auto long_one = static_cast<unsigned char>(kShortLiterals);
    for (int placed = 0; b.size() < kLiteralsOnly; ++placed) {
        b.push_back(placed % 3 == 0 && long_one < kShortLiterals + long_ones ? long_one++ : short_one++);
    }
    return b;
}

struct StreamCase {
    std::string name;
    std::function<Bytes()> make;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    for (std::size_t n = 0; n <= 5; ++n) {
        cases.push_back({"Length" + std::to_string(n), [n] { return random_bytes(n, 1); }});
        cases.push_back({"Zeros" + std::to_string(n), [n] { return Bytes(n, 0); }});
    }
    for (std::size_t n : {257, 258, 259}) {
        cases.push_back({"Run" + std::to_string(n), [n] { return run_of(n, 7); }});
        cases.push_back({"Run" + std::to_string(n) + "AfterNoise", [n] { return run_of(n, 0, 1000); }});
        cases.push_back({"Run" + std::to_string(n) + "AtTheEnd", [n] { return Bytes(n, 9); }});
    }
    for (std::size_t d : {32766, 32767, 32768, 32769}) {
        cases.push_back({"RepeatAt" + std::to_string(d), [d] { return repeat_at(d); }});
        // The same repeat one byte later: the lazy test's window, one short of the search's.
        cases.push_back({"RepeatAt" + std::to_string(d) + "Shifted", [d] { return repeat_at(d - 1, 300, 1); }});
        cases.push_back({"ShortRepeatAt" + std::to_string(d), [d] { return repeat_at(d, 4); }});
        cases.push_back({"LazyReach" + std::to_string(d), [d] { return lazy_reach(d); }});
    }
    cases.push_back({"CrowdedBucket", crowded_bucket});
    cases.push_back({"FewSymbols70k", [] { return few_symbols(70'000); }});
    cases.push_back({"Noise100k", [] { return random_bytes(100'000, 23); }});  // stored blocks
    // Eight-bit literals of 64 values stay compressed, and their 262,144 triples give every one
    // of the hash table's buckets entries: the whole pool of buckets is handed out.
    cases.push_back({"EveryBucket", [] { return random_bytes(400'000, 31, 64); }});
    cases.push_back({"Zeros200k", [] { return Bytes(200'000, 0); }});
    cases.push_back({"NoiseThenZeros", [] {
                         Bytes b = random_bytes(66'000, 29);
                         b.resize(140'000, 0);
                         return b;
                     }});
    cases.push_back({"AsLongAsStored", [] { return literals_only(kLongLiteralsAtStoredLength); }});
    cases.push_back({"OneByteLongerThanStored", [] { return literals_only(kLongLiteralsAtStoredLength + 1); }});
    // Mostly noise with some repeats: close to stb's stored length, on either side of it.
    for (int every : {9, 11, 13, 15, 17}) {
        cases.push_back({"NoiseRepeatEvery" + std::to_string(every), [every] {
                             Bytes b = random_bytes(80'000, static_cast<unsigned>(every));
                             for (std::size_t i = 1000; i + 8 < b.size(); i += static_cast<std::size_t>(every) * 8) {
                                 std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i - 700), 8,
                                             b.begin() + static_cast<std::ptrdiff_t>(i));
                             }
                             return b;
                         }});
    }
    return cases;
}

class ZlibLikeStb : public testing::TestWithParam<std::tuple<StreamCase, KernelSet>> {};

TEST_P(ZlibLikeStb, SameBytes) {
    const auto& [c, set] = GetParam();
    if (!kernel_set_runs(set)) GTEST_SKIP() << "this CPU or build has no " << kernel_name(set) << " kernels";
    const Bytes data = c.make();
    EXPECT_TRUE(same_bytes(compress(data, set), test::stb_zlib(data.data(), data.size())));
}

INSTANTIATE_TEST_SUITE_P(Table, ZlibLikeStb,
                         testing::Combine(testing::ValuesIn(stream_cases()), testing::ValuesIn(kKernelSets)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + kernel_name(std::get<1>(info.param));
                         });

// The two cases above land where they should: stb's first block is compressed at exactly its
// stored length (BFINAL and the fixed code: 3 in the low bits) and stored one byte past it.
TEST(ZlibCompress, StoredLengthCasesLandOnTheLimit) {
    constexpr unsigned char kFixedFinalBlock = 0x3, kStoredFinalBlock = 0x1, kBlockBits = 0x7;
    for (int extra : {0, 1}) {
        const Bytes data = literals_only(kLongLiteralsAtStoredLength + extra);
        ASSERT_EQ(std::set<unsigned char>(data.begin(), data.end()).size(), kLiteralsOnly);
        const Bytes stb = test::stb_zlib(data.data(), data.size());
        ASSERT_EQ(stb.size(), 2 + kLiteralsOnly + 5 + 4);  // header, the bytes, a block's header, Adler-32
        EXPECT_EQ(stb[2] & kBlockBits, extra == 0 ? kFixedFinalBlock : kStoredFinalBlock) << extra;
    }
}

TEST(ZlibCompress, RefusesInputsBeyondItsLimit) {
    unsigned char byte = 0;
    EXPECT_THROW(zlib_compress(&byte, kMaxDeflateInput + 1, &byte), std::length_error);
}

// ---- Whole files.

struct Image {
    Bytes pixels;
    int width = kImageSize;
    int height = kImageSize;
    int channels = kChannels;
    std::size_t stride = kImageStride;
};

Image from(const RgbaImage& image) { return {Bytes(image.begin(), image.end())}; }

Image blank_disc() { return from(render_reflectivity(PolarGrid())); }

Image one_pixel_changed(std::size_t x, std::size_t y, unsigned char value) {
    Image image = blank_disc();
    image.pixels[(y * kImageSize + x) * kChannels + 1] = value;
    return image;
}

Image noise(unsigned levels) { return {random_bytes(kImageBytes, levels, levels)}; }

Image one_colour() {
    Image image{Bytes(kImageBytes)};
    for (std::size_t i = 0; i < kImageBytes; i += 4) {
        image.pixels[i] = 200;
        image.pixels[i + 1] = 30;
        image.pixels[i + 2] = 90;
        image.pixels[i + 3] = 255;
    }
    return image;
}

// Rings and sectors of the colour scale, as weather would draw them.
Image banded_render() {
    PolarGrid grid;
    for (std::size_t row = 0; row < kAzimuthRows; ++row) {
        for (std::size_t gate = 0; gate < kGates; ++gate) {
            if ((row / 50 + gate / 40) % 3 != 0)
                grid.write_row(row)[gate] = static_cast<float>((row + gate) % 90) - 25.0f;
        }
    }
    return from(render_reflectivity(grid));
}

// A gradient of odd shape, with rows further apart than their pixels.
Image odd(int width, int height, int channels, std::size_t padding = 0) {
    Image image{{}, width, height, channels, static_cast<std::size_t>(width * channels) + padding};
    image.pixels.resize(image.stride * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<unsigned char>((i * 7 + i / image.stride * 13) % 251);
    }
    return image;
}

Image real_picture(const fs::path& path) {
    const Bytes chunk = read_file(path);
    PolarGrid grid;
    decode_chunk(chunk.data(), chunk.size(), grid);
    return from(render_reflectivity(grid));
}

struct ImageCase {
    std::string name;
    std::function<Image()> make;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

std::vector<ImageCase> image_cases() {
    std::vector<ImageCase> cases = {
        {"BlankDisc", blank_disc},
        {"Transparent", [] { return Image{Bytes(kImageBytes, 0)}; }},
        {"OneColour", one_colour},
        {"BandedRender", banded_render},
        {"Noise", [] { return noise(256); }},
        {"ThreeLevelNoise", [] { return noise(3); }},
        // The blank disc, one pixel apart: in the first row, at the radar, at the disc's edge,
        // in the last pixel.
        {"OnePixelOffFirstRow", [] { return one_pixel_changed(17, 0, 1); }},
        {"OnePixelOffCentre", [] { return one_pixel_changed(600, 600, 99); }},
        {"OnePixelOffDiscEdge", [] { return one_pixel_changed(1, 600, 200); }},
        {"OnePixelOffLast", [] { return one_pixel_changed(1199, 1199, 255); }},
    };
    for (int channels = 1; channels <= 4; ++channels) {
        const std::string n = std::to_string(channels);
        cases.push_back({"OnePixel" + n, [channels] { return odd(1, 1, channels); }});
        cases.push_back({"Column" + n, [channels] { return odd(1, 37, channels); }});
        cases.push_back({"Row" + n, [channels] { return odd(333, 1, channels); }});
        cases.push_back({"Odd7x5_" + n, [channels] { return odd(7, 5, channels); }});
        cases.push_back({"Odd33x31_" + n, [channels] { return odd(33, 31, channels, 5); }});
        cases.push_back({"Odd1201x3_" + n, [channels] { return odd(1201, 3, channels, 1); }});
    }
    // Other sizes of picture than the plan view's, in bands of other heights: rows that fill
    // the band buffer exactly, one short of it, and several bands to a window.
    cases.push_back({"Gradient64x64", [] { return odd(64, 64, 4); }});
    cases.push_back({"Gradient257x257", [] { return odd(257, 257, 4); }});
    cases.push_back({"Gradient257x257_3", [] { return odd(257, 257, 3); }});
    cases.push_back({"Gradient2000x2000", [] { return odd(2000, 2000, 4); }});
    cases.push_back({"NoiseThenGradient2000x40", [] {
                         Image image = odd(2000, 40, 4);
                         const Bytes noise = random_bytes(image.pixels.size() / 2, 41);
                         std::copy(noise.begin(), noise.end(), image.pixels.begin());
                         return image;
                     }});
    return cases;
}

// Every real chunk's picture, when the data is there.
std::vector<ImageCase> real_cases() {
    std::vector<ImageCase> cases;
    const fs::path folder = fs::path(QUILVANE_SOURCE_DIR) / ".." / "shared" / "data" / "volume-185";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return cases;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        cases.push_back({file.filename().string(), [file] { return real_picture(file); }});
    return cases;
}

std::string case_name(const std::string& name) {
    std::string n = name;
    std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
}

// An image as a picture drawn on demand, which checks that the writer asks for its rows as
// the pictures of a call are drawn: bands in order from the top (or from the top again), each
// within the picture.
class BandedImage final : public Picture {
public:
    explicit BandedImage(const Image& image) : image_(image) {}

    PictureShape shape() const noexcept override { return {image_.width, image_.height, image_.channels}; }

    void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const override {
        EXPECT_TRUE(first == next_ || first == 0) << "band from row " << first << " after row " << next_;
        EXPECT_GT(count, 0u);
        EXPECT_LE(first + count, static_cast<std::size_t>(image_.height));
        const std::size_t row_bytes = static_cast<std::size_t>(image_.width * image_.channels);
        EXPECT_GE(stride, row_bytes);
        for (std::size_t k = 0; k < count && first + k < static_cast<std::size_t>(image_.height); ++k) {
            std::copy_n(image_.pixels.begin() + static_cast<std::ptrdiff_t>((first + k) * image_.stride), row_bytes,
                        out + k * stride);
        }
        next_ = first + count;
    }

private:
    const Image& image_;
    mutable std::size_t next_ = 0;
};

// Every kernel set that runs against one stb file of the image, written from the image in
// memory and from the image drawn band by band.
void expect_like_stb(const Image& image) {
    const Bytes want =
        test::stb_png(image.pixels.data(), image.width, image.height, image.channels, static_cast<int>(image.stride));
    ASSERT_FALSE(want.empty());
    for (KernelSet set : kKernelSets) {
        if (!kernel_set_runs(set)) continue;
        const PngFile file =
            write_png(image.pixels.data(), image.width, image.height, image.channels, image.stride, set);
        EXPECT_TRUE(same_bytes(Bytes(file.data(), file.data() + file.size()), want)) << kernel_name(set);
        const PngFile banded = write_png(BandedImage(image), set);
        EXPECT_TRUE(same_bytes(Bytes(banded.data(), banded.data() + banded.size()), want))
            << kernel_name(set) << ", drawn in bands";
    }
}

class PngLikeStb : public testing::TestWithParam<ImageCase> {};

TEST_P(PngLikeStb, SameFile) { expect_like_stb(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(Table, PngLikeStb, testing::ValuesIn(image_cases()),
                         [](const auto& info) { return case_name(info.param.name); });

// Kept apart so that the slowest runs (memcheck) can leave the real pictures to the others.
class RealPicturePngLikeStb : public testing::TestWithParam<ImageCase> {};

TEST_P(RealPicturePngLikeStb, SameFile) { expect_like_stb(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(Chunks, RealPicturePngLikeStb, testing::ValuesIn(real_cases()),
                         [](const auto& info) { return case_name(info.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealPicturePngLikeStb);

TEST(WritePng, RefusesShapesThatStbDoesNotWrite) {
    const unsigned char pixel[4] = {};
    for (const PictureShape shape : {PictureShape{0, 1, 4}, PictureShape{1, 0, 4}, PictureShape{1, 1, 0},
                                     PictureShape{1, 1, 5}, PictureShape{-3, 2, 4}}) {
        const Image none{Bytes(4), shape.width, shape.height, shape.channels, 4};
        EXPECT_THROW(write_png(BandedImage(none)), std::invalid_argument) << shape.width << "x" << shape.height;
    }
    const Image huge{Bytes(4), 1 << 22, 1 << 10, 4, std::size_t{4} << 22};
    EXPECT_THROW(write_png(BandedImage(huge)), std::length_error);
    EXPECT_THROW(write_png(pixel, 0, 1, 4, 4), std::invalid_argument);
    EXPECT_THROW(write_png(pixel, 1, 0, 4, 4), std::invalid_argument);
    EXPECT_THROW(write_png(pixel, 1, 1, 0, 4), std::invalid_argument);
    EXPECT_THROW(write_png(pixel, 1, 1, 5, 5), std::invalid_argument);
    EXPECT_THROW(write_png(pixel, 1, 1, 4, 3), std::invalid_argument);
    EXPECT_THROW(write_png(pixel, 1 << 22, 1 << 10, 4, std::size_t{4} << 22), std::length_error);
}

// The portable kernels and the x86-64 ones agree on the checksums of every length and offset.
TEST(Checksums, KernelSetsAgree) {
    if (!kernel_set_runs(KernelSet::x86_64_v3)) GTEST_SKIP() << "no x86-64-v3 kernels here";
    const Bytes data = random_bytes(70'016, 31);  // the longest length at the furthest offset
    const PngKernels& portable = png_kernels(KernelSet::portable);
    const PngKernels& fast = png_kernels(KernelSet::x86_64_v3);
    for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 5551, 5552, 5553, 65'536, 69'999}) {
        for (std::size_t offset : {0, 1, 7}) {
            const unsigned char* p = data.data() + offset;
            EXPECT_EQ(fast.crc32(0x12345678, p, size), portable.crc32(0x12345678, p, size)) << size << " at " << offset;
            EXPECT_EQ(fast.adler32(0xfff0fff0, p, size), portable.adler32(0xfff0fff0, p, size))
                << size << " at " << offset;
        }
    }
}

// Both kernel sets against zlib's own checksums, from the usual starts and from the largest
// sums: Adler-32's sums overflow first on runs of 0xFF from there, and 5,552 bytes is the
// longest run that cannot.
TEST(Checksums, MatchZlib) {
    constexpr std::uint32_t kLargestSums = 0xfff0fff0;  // both sums 65,520
    const Bytes ones(std::size_t{3} << 20, 0xff);
    const Bytes noise = random_bytes(70'016, 37);
    struct Run {
        const Bytes& data;
        std::size_t size;
        std::size_t offset;
    };
    std::vector<Run> runs;
    for (std::size_t size : {5551, 5552, 5553, 11'104, 11'105, 100'000, 1 << 20, 3 << 20})
        runs.push_back({ones, size, 0});
    for (std::size_t size : {0, 1, 31, 32, 33, 5552, 5553, 65'536, 69'999}) {
        for (std::size_t offset : {0, 1, 7}) runs.push_back({noise, size, offset});
    }
    for (KernelSet set : kKernelSets) {
        if (!kernel_set_runs(set)) continue;
        const PngKernels& kernels = png_kernels(set);
        for (const Run& run : runs) {
            const unsigned char* p = run.data.data() + run.offset;
            const auto length = static_cast<uInt>(run.size);
            for (std::uint32_t start : {std::uint32_t{1}, kLargestSums, std::uint32_t{0x12345678}}) {
                EXPECT_EQ(kernels.adler32(start, p, run.size), ::adler32(start, p, length))
                    << kernel_name(set) << ": " << run.size << " bytes at " << run.offset << " from " << start;
            }
            for (std::uint32_t start : {std::uint32_t{0}, std::uint32_t{0xffffffff}, std::uint32_t{0x12345678}}) {
                EXPECT_EQ(kernels.crc32(start, p, run.size), ::crc32(start, p, length))
                    << kernel_name(set) << ": " << run.size << " bytes at " << run.offset << " from " << start;
            }
        }
    }
}

}  // namespace
}  // namespace quilvane
