// The PNG encoder: stb_image_write at its defaults, compiled twice, for any x86-64 and for
// x86-64-v3, with the faster copy chosen per call from what the CPU supports.
#pragma once

#include "quilvane/rgba_image.hpp"

namespace quilvane {

// Receives the whole encoded file, once.
using PngWrite = void(void* context, void* data, int size);

// Each encodes the image and hands the file to write; std::bad_alloc when the encoder's memory
// runs out (and 0 if it ever gave up without a file).
// Both copies give the same bytes.
int encode_png_x86_64(const RgbaImage& image, PngWrite* write, void* context);
int encode_png_x86_64_v3(const RgbaImage& image, PngWrite* write, void* context);  // needs x86-64-v3

bool cpu_runs_x86_64_v3();

// The x86-64-v3 copy where the CPU has it, the other one elsewhere.
int encode_png(const RgbaImage& image, PngWrite* write, void* context);

}  // namespace quilvane
