// The zlib stream of stb_image_write's compressor: byte for byte what
// stbi_zlib_compress(data, size, &length, 8) returns, for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quilvane/page_buffer.hpp"
#include "png/kernels.hpp"

namespace quilvane {

// The largest input taken: stb counts in int, and its arithmetic stays far from overflow here.
inline constexpr std::size_t kMaxDeflateInput = std::size_t{1} << 30;

// The bytes that zlib_compress may write for an input of size bytes.
std::size_t zlib_capacity(std::size_t size);

// Compresses the bytes into out (zlib_capacity(size) bytes) and returns the stream's length.
// Throws std::length_error above kMaxDeflateInput and std::bad_alloc when its hash table cannot
// be had. Every kernel set that runs gives the same bytes.
std::size_t zlib_compress(const unsigned char* data, std::size_t size, unsigned char* out,
                          KernelSet set = best_kernel_set());

// The hash table of one compression, zeroed, owned by its holder.
class DeflateScratch {
public:
    DeflateScratch();
    const DeflateTables& tables() const noexcept { return tables_; }

private:
    PageBuffer buckets_;
    std::unique_ptr<std::uint8_t[]> counts_;
    DeflateTables tables_;
};

// Writes the Adler-32 behind a stream's body of body bytes; returns the stream's length.
std::size_t append_adler(unsigned char* stream, std::size_t body, std::uint32_t adler);

}  // namespace quilvane
