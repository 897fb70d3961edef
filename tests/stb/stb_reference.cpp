// stb_image_write itself, with static linkage so that none of it is visible outside this unit.
#include "tests/stb/stb_reference.hpp"

#include <cstdlib>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace quilvane::test {
namespace {

void collect(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(context);
    const auto* p = static_cast<const unsigned char*>(data);
    bytes->assign(p, p + size);
}

}  // namespace

std::vector<unsigned char> stb_png(const unsigned char* pixels, int width, int height, int channels, int stride) {
    std::vector<unsigned char> bytes;
    stbi_write_png_to_func(collect, &bytes, width, height, channels, pixels, stride);
    return bytes;
}

std::vector<unsigned char> stb_zlib(const unsigned char* data, std::size_t size) {
    int length = 0;
    // stb reads the input only; its signature just lacks the const.
    unsigned char* z = stbi_zlib_compress(const_cast<unsigned char*>(data), static_cast<int>(size), &length, 8);
    if (z == nullptr) throw std::bad_alloc();
    std::vector<unsigned char> bytes(z, z + length);
    STBIW_FREE(z);
    return bytes;
}

}  // namespace quilvane::test
