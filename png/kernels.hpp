// The inner loops of the PNG writer, in two builds that give the same bytes: the portable one,
// for any CPU, and one for x86-64 CPUs with AVX2, BMI2 and carry-less multiply, which is
// compiled only on x86-64 and chosen at run time. The callers own every buffer and hand in
// plain pointers; the kernels allocate nothing and never throw. Only declarations and plain
// types here: nothing inline that a unit built for AVX2 could lend to the others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilvane {

// The compressor's hash table: stb's 16,384 buckets, each the positions of its newest entries,
// oldest first, beside the four bytes found there (so that one compare tests all of them).
inline constexpr int kHashBits = 14;
inline constexpr std::size_t kBuckets = std::size_t{1} << kHashBits;
inline constexpr int kQuality = 8;                  // stbi_zlib_compress's quality argument
inline constexpr int kBucketSlots = 2 * kQuality;   // a full bucket keeps its newest kQuality

struct alignas(64) Bucket {
    std::int32_t position[kBucketSlots];
    std::uint32_t quad[kBucketSlots];  // data[p..p+3], little-endian
};

// The hash table of one compression: buckets need no initial value, counts must start at zero.
struct DeflateTables {
    Bucket* buckets;         // kBuckets
    std::uint8_t* counts;    // kBuckets
};

// An image whose filtered scanlines are compressed: rows stride bytes apart, row_bytes bytes
// each, channels bytes a pixel.
struct ScanlineImage {
    const unsigned char* pixels;
    std::size_t stride;
    std::size_t row_bytes;
    std::size_t rows;
    int channels;
};

struct PngKernels {
    // Adler-32 of the bytes, continued from adler.
    std::uint32_t (*adler32)(std::uint32_t adler, const unsigned char* data, std::size_t size);
    // CRC-32 (the PNG and zlib polynomial) of the bytes, continued from crc (0 to start).
    std::uint32_t (*crc32)(std::uint32_t crc, const unsigned char* data, std::size_t size);
    // The body of stbi_zlib_compress(data, size, &len, 8): its fixed-Huffman block, or its
    // stored blocks when those are not longer, behind the two header bytes and before the
    // Adler-32 (both left to the caller). out holds deflate_capacity(size) bytes. Returns the
    // length up to the Adler-32, header included.
    std::size_t (*deflate)(const unsigned char* data, std::size_t size, unsigned char* out, const DeflateTables& tables);
    // The same for the image's filtered scanlines, as stbi_write_png_to_mem makes them (each
    // row its filter type, then its bytes filtered by the type that stb picks), made row by
    // row into window (scanline_window_bytes(row_bytes) bytes) as the compressor reaches them.
    // Also sets adler to the scanlines' Adler-32.
    std::size_t (*deflate_scanlines)(const ScanlineImage& image, unsigned char* window, unsigned char* out,
                                     const DeflateTables& tables, std::uint32_t& adler);
};

// Room that deflate needs: stb's stored form, or the compressed one up to just past that
// length, plus the slack of its word-wide stores.
std::size_t deflate_capacity(std::size_t size);

// The window that deflate_scanlines makes the scanlines in: the compressor's reach back, its
// look ahead, and room for rows.
std::size_t scanline_window_bytes(std::size_t row_bytes);

enum class KernelSet {
    portable,
    x86_64_v3,  // AVX2, BMI1, BMI2, LZCNT and PCLMULQDQ
};

// The kernels of a set; only sets that kernel_set_runs() allows may be asked for.
const PngKernels& png_kernels(KernelSet set);

// Whether this build has the set and this CPU can run it.
bool kernel_set_runs(KernelSet set);

// The fastest set that runs here.
KernelSet best_kernel_set();

#if QUILVANE_X86_64_KERNELS
namespace x86_64_v3 {
std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t size);
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);
std::size_t deflate(const unsigned char* data, std::size_t size, unsigned char* out, const DeflateTables& tables);
std::size_t deflate_scanlines(const ScanlineImage& image, unsigned char* window, unsigned char* out,
                              const DeflateTables& tables, std::uint32_t& adler);
}  // namespace x86_64_v3
#endif

}  // namespace quilvane
