// The encoder copy for any x86-64 CPU, and the choice between the two copies.
#include "render/png_encoder.hpp"

#include "render/stb_png_encoder.inc"

namespace quilvane {

int encode_png_x86_64(const RgbaImage& image, PngWrite* write, void* context) {
    return encode_with_stb(image, write, context);
}

// libgcc reads the CPU's features once when it is loaded; asking costs a load and a test.
bool cpu_runs_x86_64_v3() { return __builtin_cpu_supports("x86-64-v3") != 0; }

int encode_png(const RgbaImage& image, PngWrite* write, void* context) {
    return cpu_runs_x86_64_v3() ? encode_png_x86_64_v3(image, write, context)
                                : encode_png_x86_64(image, write, context);
}

}  // namespace quilvane
