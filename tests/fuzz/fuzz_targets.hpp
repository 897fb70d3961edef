// What each fuzz target does with one input: decode it for drawing, describe it, read every
// moment of it and draw each moment with render_sweep. The native
// tests replay every kept failure through these same functions, so a fix is checked by the
// ordinary test run, sanitizers or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "level2/describe.hpp"
#include "level2/messages.hpp"
#include "level2/records.hpp"
#include "level2/volume.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/pipeline.hpp"
#include "png/deflate.hpp"
#include "png/writer.hpp"
#include "quilvane/picture.hpp"
#include "quilvane/polar_grid.hpp"
#include "tests/fuzz/sweep_targets.hpp"
#include "tests/stb/stb_reference.hpp"

namespace quilvane::fuzz {

// Cells are only ever written, never read, so one grid serves every input.
inline PolarGrid& scratch_grid() {
    static PolarGrid grid;
    return grid;
}

// A record buffer of exactly the real size, so that a read past its end is a heap overflow.
// Every user leaves it all zero again.
inline std::vector<unsigned char>& zeroed_record() {
    static std::vector<unsigned char> record(kRecordBufferSize);
    return record;
}

// The bytes added to a canvas in two pieces, cut where the first byte says: the canvas must
// describe them as describe_chunk describes them whole.
inline void canvas_in_two(const unsigned char* data, std::size_t size) {
    constexpr std::size_t kByteValues = 256;
    const std::size_t cut = size == 0 ? 0 : data[0] * size / kByteValues;
    Canvas canvas;
    canvas.add(data, cut);
    canvas.add(data + cut, size - cut);
    if (!(canvas.describe() == describe_chunk(data, size))) __builtin_trap();
}

// The whole decoding path, the bytes taken as a chunk.
inline void decode_chunk(const unsigned char* data, std::size_t size) {
    quilvane::decode_chunk(data, size, scratch_grid());
    describe_chunk(data, size);
    draw_sweeps(read_volume(data, size));
    canvas_in_two(data, size);
}

// The message walk on the bytes as a decompressed record; random bytes seldom get this far
// through bzip2.
inline void walk_record(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char>& record = zeroed_record();
    const std::size_t length = std::min(size, kRecordBufferSize);
    std::copy_n(data, length, record.begin());
    extract_reflectivity(record, length, scratch_grid());
    describe_record(record, length);
    draw_sweeps(read_record_volume(record, length));
    std::fill_n(record.begin(), length, 0);
}

// Filler messages without a CTM header: type 0, the largest declared size.
constexpr std::size_t kFillerStep = 2 * 0xFFFF;

// Writes (or clears again) a chain of filler messages from offset 0 that steps the walks (the
// drawing walk and read_volume's, which steps where it does) to exactly `start`, which must be
// even: every step is a whole number of halfwords.
inline void lay_filler_chain(std::vector<unsigned char>& record, std::size_t start, bool clear) {
    const auto put_size = [&](std::size_t at, std::size_t bytes) {
        record[at] = clear ? 0 : static_cast<unsigned char>((bytes / 2) >> 8);
        record[at + 1] = clear ? 0 : static_cast<unsigned char>(bytes / 2);
    };
    std::size_t at = 0;
    // The odd-sized step goes first; a short one's header overlaps the next header, whose
    // bytes there (0xFF or 0) neither mark a CTM header nor make a Message 31.
    if (const std::size_t first = start % kFillerStep; first != 0) {
        put_size(at, first);
        at += first;
    }
    for (; at < start; at += kFillerStep) put_size(at, kFillerStep);
}

// The bytes at the very end of a full record buffer, reached by the filler chains: messages,
// blocks and gate runs there run up against the end of the buffer.
inline void walk_record_tail(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char>& record = zeroed_record();
    const std::size_t length = std::min(size, kRecordBufferSize);
    const std::size_t start = (kRecordBufferSize - length) & ~std::size_t{1};
    lay_filler_chain(record, start, false);
    std::copy_n(data, length, record.begin() + static_cast<std::ptrdiff_t>(start));
    extract_reflectivity(record, kRecordBufferSize, scratch_grid());
    describe_record(record, kRecordBufferSize);
    draw_sweeps(read_record_volume(record, kRecordBufferSize));
    std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(start), length, 0);
    lay_filler_chain(record, start, true);
}

// ---- Our PNG writer against stb's, byte for byte, with every kernel set that runs, the image
// in memory and drawn in bands. The first byte picks what the rest is: even, the input of the
// compressor alone; odd, an image, whose width and channels the next three bytes choose (and
// extra bytes between rows) and whose pixels are the bytes after them, as many rows as they
// fill, at least one.

constexpr std::size_t kImageHead = 4;
constexpr int kMaxFuzzWidth = 512;
constexpr int kMaxFuzzHeight = 512;

inline bool zlib_matches_stb(const unsigned char* data, std::size_t size) {
    const std::vector<unsigned char> want = test::stb_zlib(data, size);
    std::vector<unsigned char> got(zlib_capacity(size));
    for (KernelSet set : {KernelSet::portable, KernelSet::x86_64_v3}) {
        if (!kernel_set_runs(set)) continue;
        got.resize(zlib_capacity(size));
        got.resize(zlib_compress(data, size, got.data(), set));
        if (got != want) return false;
    }
    return true;
}

// The fuzzed pixels as a picture drawn band by band, as the writer draws a call's picture.
class PixelPicture final : public Picture {
public:
    PixelPicture(const unsigned char* pixels, PictureShape shape, std::size_t stride)
        : pixels_(pixels), shape_(shape), stride_(stride) {}

    PictureShape shape() const noexcept override { return shape_; }

    void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const override {
        for (std::size_t k = 0; k < count; ++k) {
            std::copy_n(pixels_ + (first + k) * stride_, shape_.row_bytes(), out + k * stride);
        }
    }

private:
    const unsigned char* pixels_;
    PictureShape shape_;
    std::size_t stride_;
};

inline bool png_matches_stb(const unsigned char* data, std::size_t size) {
    if (size < kImageHead) return true;
    const int width = 1 + (data[1] | data[2] << 8) % kMaxFuzzWidth;
    const int channels = 1 + data[3] % 4;
    const std::size_t padding = data[3] / 4 % 4;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    const std::size_t stride = row_bytes + padding;
    const std::size_t given = size - kImageHead;
    const int height = static_cast<int>(std::clamp<std::size_t>(given / stride, 1, kMaxFuzzHeight));
    std::vector<unsigned char> pixels(stride * static_cast<std::size_t>(height));
    std::copy_n(data + kImageHead, std::min(given, pixels.size()), pixels.begin());
    const std::vector<unsigned char> want =
        test::stb_png(pixels.data(), width, height, channels, static_cast<int>(stride));
    const PixelPicture picture(pixels.data(), {width, height, channels}, stride);
    for (KernelSet set : {KernelSet::portable, KernelSet::x86_64_v3}) {
        if (!kernel_set_runs(set)) continue;
        const PngFile file = write_png(pixels.data(), width, height, channels, stride, set);
        if (!std::equal(file.data(), file.data() + file.size(), want.begin(), want.end())) return false;
        const PngFile banded = write_png(picture, set);
        if (!std::equal(banded.data(), banded.data() + banded.size(), want.begin(), want.end())) return false;
    }
    return true;
}

// The input as a palette table: when it parses, every colour it gives and its legend, and the
// no-data picture of render_sweep drawn with it through our writer and stb's.
inline bool palette_sweep_matches_stb(const unsigned char* data, std::size_t size) {
    Palette palette;
    try {
        palette = parse_palette({reinterpret_cast<const char*>(data), size});
    } catch (const PaletteError&) {
        return true;
    }
    for (int code = 0; code < 256; ++code) palette_colour(palette, code - 128.0);
    legend_values(palette);
    struct Kept final : PictureSink {
        std::vector<unsigned char> pixels;
        PictureShape shape{};
        void write(const Picture& picture) override {
            shape = picture.shape();
            pixels.resize(shape.row_bytes() * static_cast<std::size_t>(shape.height));
            picture.draw_rows(0, static_cast<std::size_t>(shape.height), pixels.data(), shape.row_bytes());
            const PngFile file = write_png(picture);
            const std::vector<unsigned char> want = test::stb_png(pixels.data(), shape.width, shape.height,
                                                                  shape.channels, static_cast<int>(shape.row_bytes()));
            same = std::equal(file.data(), file.data() + file.size(), want.begin(), want.end());
        }
        bool same = false;
    } sink;
    SweepRequest request;
    request.pixels = kSweepFuzzPixels;
    request.palette = &palette;
    render_sweep(Volume{}, request, sink);
    return sink.same;
}

inline bool writer_matches_stb(const unsigned char* data, std::size_t size) {
    if (!palette_sweep_matches_stb(data, size)) return false;
    if (size == 0) return true;
    return data[0] % 2 == 0 ? zlib_matches_stb(data + 1, size - 1) : png_matches_stb(data, size);
}

}  // namespace quilvane::fuzz
