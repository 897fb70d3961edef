// The yardstick for the encoder's build: the same stb code at plain -O2 for any x86-64, as a
// default build would compile it. Benchmarks only; never part of the module.
#include "bench/png_encoder_o2.hpp"

#include "render/stb_png_encoder.inc"

namespace quilvane {

int encode_png_o2(const RgbaImage& image, PngWrite* write, void* context) {
    return encode_with_stb(image, write, context);
}

}  // namespace quilvane
