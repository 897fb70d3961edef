// stb_image_write's zlib stream from the kernels: the hash table, the Adler-32 behind the
// compressed or stored blocks, and the checks on the input's size.
#include "png/deflate.hpp"

#include <stdexcept>

namespace quilvane {
namespace {

constexpr std::size_t kAdlerBytes = 4;

}  // namespace

// The buckets are written all over the run of an image: huge pages. Their counts are small
// enough for the heap.
DeflateScratch::DeflateScratch()
    : buckets_(kBuckets * sizeof(Bucket), PageSize::huge, PageBuffer::Contents::any),
      counts_(new std::uint8_t[kBuckets]()),
      tables_{reinterpret_cast<Bucket*>(buckets_.data()), counts_.get()} {}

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
