// The library's own writer, the copy for any CPU, and the choice between the copies.
#include "tests/stb/stb_png_encoder.hpp"

#include "quilvane/kernel_set.hpp"
#include "tests/stb/stb_png_encoder.inc"

namespace quilvane {

int encode_png_stb_portable(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                            void* context) {
    return encode_with_stb(pixels, shape, stride, write, context);
}

int encode_png_stb(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                   void* context) {
#if QUILVANE_X86_64_KERNELS
    if (kernel_set_runs(KernelSet::x86_64_v3)) return encode_png_stb_x86_64_v3(pixels, shape, stride, write, context);
#endif
    return encode_png_stb_portable(pixels, shape, stride, write, context);
}

}  // namespace quilvane
