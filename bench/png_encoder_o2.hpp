// The encoder at plain -O2, for the benchmarks' speed-up figure.
#pragma once

#include "render/png_encoder.hpp"

namespace quilvane {

int encode_png_o2(const RgbaImage& image, PngWrite* write, void* context);

}  // namespace quilvane
