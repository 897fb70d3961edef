// The library's own writer, the copy for any CPU, and the choice between the copies.
#include "tests/stb/stb_png_encoder.hpp"

#include "quilvane/cpu_features.hpp"
#include "tests/stb/stb_png_encoder.inc"

namespace quilvane {

int encode_png_stb_portable(const RgbaImage& image, StbPngWrite* write, void* context) {
    return encode_with_stb(image, write, context);
}

int encode_png_stb(const RgbaImage& image, StbPngWrite* write, void* context) {
#if QUILVANE_X86_64_KERNELS
    if (cpu_runs_x86_64_v3()) return encode_png_stb_x86_64_v3(image, write, context);
#endif
    return encode_png_stb_portable(image, write, context);
}

}  // namespace quilvane
