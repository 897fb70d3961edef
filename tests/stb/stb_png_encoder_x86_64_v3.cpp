// The library's own writer, the copy for x86-64-v3 CPUs (AVX2, BMI2). Built with
// -march=x86-64-v3 and only on x86-64: nothing here may run before the CPU check, so this unit
// holds the encoder and nothing else.
#include "tests/stb/stb_png_encoder.hpp"

#include "tests/stb/stb_png_encoder.inc"

namespace quilvane {

int encode_png_stb_x86_64_v3(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                             void* context) {
    return encode_with_stb(pixels, shape, stride, write, context);
}

}  // namespace quilvane
