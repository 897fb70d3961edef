// The PNG writer's kernels: the inner loops of its compressor (stb_image_write's
// stbi_zlib_compress at quality 8, byte for byte) and the checksums around it, in one build for
// each kernel set (quilvane/kernel_set.hpp), all giving the same bytes.
//
// The kernels allocate nothing and never throw; their callers own every buffer and hand in plain
// pointers. Plain types and declarations only, nothing inline that a unit built for AVX2 could
// lend to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quilvane/kernel_set.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {

// ---- What the kernels take and give.

// The compressor's hash table: stb's 16,384 buckets, each the positions of its newest entries,
// oldest first, beside the four bytes found there (so that one compare tests all of them).
inline constexpr int kHashBits = 14;
inline constexpr std::size_t kBuckets = std::size_t{1} << kHashBits;
inline constexpr int kQuality = 8;                 // stbi_zlib_compress's quality argument
inline constexpr int kBucketSlots = 2 * kQuality;  // a full bucket keeps its newest kQuality

struct alignas(64) Bucket {
    std::int32_t position[kBucketSlots];
    std::uint32_t quad[kBucketSlots];  // data[p..p+3], little-endian
};

// The hash table of one compression. A picture fills few of its buckets, so each hash gets a
// bucket of the pool only when its first entry comes, the next one free: the buckets in use lie
// together in the cache. Pool and slots need no initial value, counts must start at zero.
struct DeflateTables {
    Bucket* pool;          // kBuckets
    std::uint16_t* slots;  // kBuckets: the pool's bucket of each hash whose count is not zero
    std::uint8_t* counts;  // kBuckets
};
static_assert(kBuckets - 1 <= UINT16_MAX);

// The image whose filtered scanlines are compressed: rows of row_bytes bytes, channels bytes a
// pixel. pixels(context, y) hands out row y's pixels, for y from 0 up, one after another (and
// from 0 again when the stream turns to stored blocks); for y > 0, row y - 1 lies stride bytes
// in front of them. They stay in place until the next call.
struct ScanlineRows {
    const unsigned char* (*pixels)(void* context, std::size_t y);
    void* context;
    std::size_t stride;
    std::size_t row_bytes;
    std::size_t rows;
    int channels;
};

// The CRC-32 table of the PNG and zlib polynomial, slicing by eight: slice[0] is the byte table.
inline constexpr int kCrcSlices = 8;
struct CrcTables {
    std::uint32_t slice[kCrcSlices][256];
};
extern const CrcTables kCrcTables;

struct PngKernels {
    // Adler-32 of the bytes, continued from adler.
    std::uint32_t (*adler32)(std::uint32_t adler, const unsigned char* data, std::size_t size);
    // CRC-32 of the bytes, continued from crc (0 to start).
    std::uint32_t (*crc32)(std::uint32_t crc, const unsigned char* data, std::size_t size);
    // The body of stbi_zlib_compress(data, size, &len, 8): its fixed-Huffman block, or its
    // stored blocks when those are not longer, behind the two header bytes and before the
    // Adler-32 (both left to the caller). out holds deflate_capacity(size) bytes. Returns the
    // length up to the Adler-32, header included.
    std::size_t (*deflate)(const unsigned char* data, std::size_t size, unsigned char* out,
                           const DeflateTables& tables);
    // The same for the image's filtered scanlines, as stbi_write_png_to_mem makes them (each
    // row its filter type, then its bytes filtered by the type that stb picks), made row by
    // row into window (scanline_window_bytes(row_bytes) bytes) as the compressor reaches them.
    // Also sets adler to the scanlines' Adler-32.
    std::size_t (*deflate_scanlines)(const ScanlineRows& image, unsigned char* window, unsigned char* out,
                                     const DeflateTables& tables, std::uint32_t& adler);
};

// Room that deflate needs: stb's stored form, or the compressed one up to just past that
// length, plus the slack of its word-wide stores.
std::size_t deflate_capacity(std::size_t size);

// The window that deflate_scanlines makes the scanlines in: the compressor's reach back, its
// look ahead, and room for rows.
std::size_t scanline_window_bytes(std::size_t row_bytes);

// The kernels of a set; only sets that kernel_set_runs() allows may be asked for.
const PngKernels& png_kernels(KernelSet set);

#if QUILVANE_X86_64_KERNELS
namespace x86_64_v3 {
std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t size);
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);
std::size_t deflate(const unsigned char* data, std::size_t size, unsigned char* out, const DeflateTables& tables);
std::size_t deflate_scanlines(const ScanlineRows& image, unsigned char* window, unsigned char* out,
                              const DeflateTables& tables, std::uint32_t& adler);
}  // namespace x86_64_v3
#endif

}  // namespace quilvane
