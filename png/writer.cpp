// The PNG container around the kernels' zlib stream of the scanlines, as stb lays it out: the
// signature, IHDR, one IDAT and IEND, each chunk with its CRC-32. The stream is compressed
// straight into the file's buffer, which is the one buffer handed out. The scanlines' pixels
// come from the caller's image in memory, or from a picture drawn band by band.
#include "png/writer.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "png/deflate.hpp"

namespace quilvane {
namespace {

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::size_t kChunkHead = 8;  // length and type
constexpr std::size_t kChunkTail = 4;  // CRC-32
constexpr std::size_t kHeaderData = 13;
constexpr unsigned char kColourTypes[5] = {0, 0, 4, 2, 6};  // by channel count
constexpr unsigned char kBitDepth = 8;
constexpr int kMaxChannels = 4;
// stb sums a row's filtered magnitudes (at most 128 a byte) in an int.
constexpr std::size_t kMaxRowBytes = std::size_t{1} << 23;
constexpr std::size_t kIdatStart = sizeof kSignature + kChunkHead + kHeaderData + kChunkTail + kChunkHead;
constexpr std::size_t kAfterIdat = kChunkTail + kChunkHead + kChunkTail;  // IDAT's CRC, then IEND

void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Writes the chunk's length and type at p; its data follows. Returns where the data starts.
unsigned char* chunk_head(unsigned char* p, std::size_t length, const char (&type)[5]) {
    put32(p, static_cast<std::uint32_t>(length));
    std::memcpy(p + 4, type, 4);
    return p + kChunkHead;
}

// The CRC of the chunk whose data of length bytes starts at data, written behind the data.
unsigned char* chunk_crc(unsigned char* data, std::size_t length, const PngKernels& kernels) {
    put32(data + length, kernels.crc32(0, data - 4, length + 4));
    return data + length + kChunkTail;
}

// Checks a shape against what stb writes: the bytes of its rows.
std::size_t checked_row_bytes(const PictureShape& shape) {
    if (shape.width <= 0 || shape.height <= 0 || shape.channels < 1 || shape.channels > kMaxChannels) {
        throw std::invalid_argument("write_png: no such image");
    }
    const std::size_t row_bytes = shape.row_bytes();
    if (row_bytes > kMaxRowBytes || (row_bytes + 1) > kMaxDeflateInput / static_cast<std::size_t>(shape.height)) {
        throw std::length_error("write_png: image too large");
    }
    return row_bytes;
}

PngFile write_scanlines(const PictureShape& shape, const ScanlineRows& image, KernelSet set) {
    const std::size_t scanline_bytes = (image.row_bytes + 1) * image.rows;
    const PngKernels& kernels = png_kernels(set);

    // From the heap, uncleared: a picture's file uses the first few hundred kB of room made for
    // the worst case, and pages that the allocator kept from a call before hold it without a
    // fault, where a fresh huge page would be cleared whole.
    std::unique_ptr<unsigned char[]> file(new unsigned char[kIdatStart + zlib_capacity(scanline_bytes) + kAfterIdat]);
    std::size_t zlib_length = 0;
    {
        // The scanlines are made in a window as the compressor reaches them; it is small enough
        // for the heap.
        const std::unique_ptr<unsigned char[]> window(new unsigned char[scanline_window_bytes(image.row_bytes)]);
        const DeflateScratch scratch;
        std::uint32_t adler = 0;
        const std::size_t body =
            kernels.deflate_scanlines(image, window.get(), file.get() + kIdatStart, scratch.tables(), adler);
        zlib_length = append_adler(file.get() + kIdatStart, body, adler);
    }

    unsigned char* p = file.get();
    std::memcpy(p, kSignature, sizeof kSignature);
    unsigned char* header = chunk_head(p + sizeof kSignature, kHeaderData, "IHDR");
    put32(header, static_cast<std::uint32_t>(shape.width));
    put32(header + 4, static_cast<std::uint32_t>(shape.height));
    header[8] = kBitDepth;
    header[9] = kColourTypes[shape.channels];
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering
    header[12] = 0;  // no interlace
    p = chunk_crc(header, kHeaderData, kernels);
    unsigned char* idat = chunk_head(p, zlib_length, "IDAT");
    p = chunk_crc(idat, zlib_length, kernels);
    p = chunk_crc(chunk_head(p, 0, "IEND"), 0, kernels);
    const auto size = static_cast<std::size_t>(p - file.get());  // before file is moved from
    return PngFile(std::move(file), size);
}

struct MemoryRows {
    const unsigned char* pixels;
    std::size_t stride;

    static const unsigned char* row(void* self, std::size_t y) {
        const auto* rows = static_cast<const MemoryRows*>(self);
        return rows->pixels + y * rows->stride;
    }
};

// A picture's rows in bands: the buffer holds the row before the band, then the band, so that
// the filter of the band's first row finds the row above it where it looks.
class BandedRows {
public:
    BandedRows(const Picture& picture, std::size_t row_bytes)
        : picture_(picture),
          height_(static_cast<std::size_t>(picture.shape().height)),
          stride_((row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment),
          band_rows_(band_rows(row_bytes, height_)),
          buffer_(new unsigned char[(band_rows_ + 1) * stride_]) {}

    std::size_t stride() const noexcept { return stride_; }

    static const unsigned char* row(void* self, std::size_t y) {
        auto* rows = static_cast<BandedRows*>(self);
        if (y < rows->first_ || y >= rows->first_ + rows->count_) rows->draw_band_from(y);
        return rows->buffer_.get() + (1 + y - rows->first_) * rows->stride_;
    }

private:
    static constexpr std::size_t kRowAlignment = 64;

    static std::size_t band_rows(std::size_t row_bytes, std::size_t height) {
        const std::size_t rows = kBandBytes / row_bytes;
        return rows < 1 ? 1 : rows > height ? height : rows;
    }

    // The compressor asks for the rows in order from the top, so the row above y is the band's
    // last; any other row above is drawn again.
    void draw_band_from(std::size_t y) {
        if (y != 0 && count_ != 0 && y == first_ + count_) {
            std::memcpy(buffer_.get(), buffer_.get() + count_ * stride_, stride_);
        } else if (y != 0) {
            picture_.draw_rows(y - 1, 1, buffer_.get(), stride_);
        }
        first_ = y;
        count_ = height_ - y < band_rows_ ? height_ - y : band_rows_;
        picture_.draw_rows(first_, count_, buffer_.get() + stride_, stride_);
    }

    const Picture& picture_;
    std::size_t height_;
    std::size_t stride_;
    std::size_t band_rows_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;  // no band yet
};

}  // namespace

PngFile write_png(const unsigned char* pixels, int width, int height, int channels, std::size_t stride, KernelSet set) {
    const PictureShape shape{width, height, channels};
    const std::size_t row_bytes = checked_row_bytes(shape);
    if (stride < row_bytes) throw std::invalid_argument("write_png: rows overlap");
    MemoryRows rows{pixels, stride};
    const ScanlineRows image{MemoryRows::row, &rows, stride, row_bytes, static_cast<std::size_t>(height), channels};
    return write_scanlines(shape, image, set);
}

PngFile write_png(const Picture& picture, KernelSet set) {
    const PictureShape shape = picture.shape();
    const std::size_t row_bytes = checked_row_bytes(shape);
    BandedRows bands(picture, row_bytes);
    const ScanlineRows image{BandedRows::row, &bands, bands.stride(), row_bytes, static_cast<std::size_t>(shape.height),
                             shape.channels};
    return write_scanlines(shape, image, set);
}

}  // namespace quilvane
