// The PNG writer's compressor: the zlib stream of stb_image_write's stbi_zlib_compress at
// quality 8, byte for byte, for a buffer or for an image's filtered scanlines, around the
// kernels of png/kernels.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "png/kernels.hpp"

namespace quilvane {

// ---- The zlib stream around the kernels, for their callers.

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
    ~DeflateScratch();
    DeflateScratch(const DeflateScratch&) = delete;
    DeflateScratch& operator=(const DeflateScratch&) = delete;
    const DeflateTables& tables() const noexcept { return tables_; }

private:
    std::unique_ptr<Bucket[]> pool_;
    std::unique_ptr<std::uint16_t[]> slots_;
    std::unique_ptr<std::uint8_t[]> counts_;
    DeflateTables tables_;
};

// Writes the Adler-32 behind a stream's body of body bytes; returns the stream's length.
std::size_t append_adler(unsigned char* stream, std::size_t body, std::uint32_t adler);

}  // namespace quilvane
