// The library's own PNG writer: stb_image_write at its defaults, built only for the
// QUILVANE_STB_ENCODER build, the benchmarks and the tests. On x86-64 it is compiled twice, for
// any x86-64 and for x86-64-v3, with the faster copy chosen per call from what the CPU supports.
#pragma once

#include <cstddef>

#include "quilvane/picture.hpp"

namespace quilvane {

// Receives the whole encoded file, once.
using StbPngWrite = void(void* context, void* data, int size);

// Each encodes the image (rows stride bytes apart) and hands the file to write; std::bad_alloc
// when the encoder's memory runs out (and 0 if it ever gave up without a file). All copies give
// the same bytes.
int encode_png_stb_portable(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                            void* context);
#if QUILVANE_X86_64_KERNELS
int encode_png_stb_x86_64_v3(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                             void* context);  // needs x86-64-v3
#endif

// The x86-64-v3 copy where the CPU has it, the portable one elsewhere.
int encode_png_stb(const unsigned char* pixels, PictureShape shape, std::size_t stride, StbPngWrite* write,
                   void* context);

}  // namespace quilvane
