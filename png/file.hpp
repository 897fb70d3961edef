// PNG files: the sink that writes a call's picture in place over a path.
#pragma once

#include <string>
#include <utility>

#include "quilvane/picture.hpp"
#include "quilvane/stage_clock.hpp"

namespace quilvane {

// Encodes each picture as stb_image_write's stbi_write_png does at its defaults, byte for byte,
// and writes it in place over the path, opened only once the whole file is made. Throws
// std::bad_alloc when the encoder runs out of memory, and std::system_error with the errno
// when the file cannot be opened, written completely or closed.
class PngFileSink final : public PictureSink {
public:
    explicit PngFileSink(std::string path, StageClock* clock = nullptr) : path_(std::move(path)), clock_(clock) {}
    void write(const Picture& picture) override;

private:
    std::string path_;
    StageClock* clock_;
};

}  // namespace quilvane
