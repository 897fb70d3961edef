// PNG output of the rendered picture.
#pragma once

#include <string>

#include "quilvane/rgba_image.hpp"

namespace quilvane {

// Encodes the image as stb_image_write does at its defaults, byte for byte, and writes it in
// place over path.
// Throws std::bad_alloc when the encoder runs out of memory, and std::system_error with the
// errno when the file cannot be opened, written completely or closed.
void save_png(const RgbaImage& image, const std::string& path);

}  // namespace quilvane
