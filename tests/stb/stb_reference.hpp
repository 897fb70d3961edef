// stb_image_write's own PNG writer and compressor, as the yardstick of the tests: compiled in a
// unit of its own with the library's defaults and nothing changed (malloc, its own CRC-32 and
// compressor), its functions private to that unit.
#pragma once

#include <cstddef>
#include <vector>

namespace quilvane::test {

// stbi_write_png_to_func's file; empty if stb failed.
std::vector<unsigned char> stb_png(const unsigned char* pixels, int width, int height, int channels, int stride);

// stbi_zlib_compress(data, size, &length, 8).
std::vector<unsigned char> stb_zlib(const unsigned char* data, std::size_t size);

}  // namespace quilvane::test
