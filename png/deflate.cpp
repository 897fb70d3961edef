// stb_image_write's zlib stream from the kernels: the hash table, the Adler-32 behind the
// compressed or stored blocks, the checks on the input's size, and the one CRC-32 table that
// both kernel sets read.
#include "png/deflate.hpp"

#include <stdexcept>

namespace quilvane {
namespace {

constexpr std::size_t kAdlerBytes = 4;
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;  // reflected

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        t.slice[0][n] = c;
    }
    for (int s = 1; s < kCrcSlices; ++s) {
        for (int n = 0; n < 256; ++n) t.slice[s][n] = t.slice[0][t.slice[s - 1][n] & 0xff] ^ (t.slice[s - 1][n] >> 8);
    }
    return t;
}

}  // namespace

constinit const CrcTables kCrcTables = make_crc_tables();

// From the heap: only the pool's first buckets are touched, and the allocator's pages that a
// call before left behind hold them without a fault or a page cleared by the kernel.
DeflateScratch::DeflateScratch()
    : pool_(new Bucket[kBuckets]),
      slots_(new std::uint16_t[kBuckets]),
      counts_(new std::uint8_t[kBuckets]()),
      tables_{pool_.get(), slots_.get(), counts_.get()} {}

DeflateScratch::~DeflateScratch() = default;

std::size_t zlib_capacity(std::size_t size) { return deflate_capacity(size) + kAdlerBytes; }

std::size_t append_adler(unsigned char* stream, std::size_t body, std::uint32_t adler) {
    stream[body] = static_cast<unsigned char>(adler >> 24);
    stream[body + 1] = static_cast<unsigned char>(adler >> 16);
    stream[body + 2] = static_cast<unsigned char>(adler >> 8);
    stream[body + 3] = static_cast<unsigned char>(adler);
    return body + kAdlerBytes;
}

std::size_t zlib_compress(const unsigned char* data, std::size_t size, unsigned char* out, KernelSet set) {
    if (size > kMaxDeflateInput) throw std::length_error("zlib_compress: input too large");
    const PngKernels& kernels = png_kernels(set);
    const DeflateScratch scratch;
    return append_adler(out, kernels.deflate(data, size, out, scratch.tables()), kernels.adler32(1, data, size));
}

}  // namespace quilvane
