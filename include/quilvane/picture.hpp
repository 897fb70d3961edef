// A picture as the renderer hands it to a writer: drawn when its rows are wanted, a band at a
// time, so that the whole image need never exist; and the sink that takes it, the output end of
// a call.
#pragma once

#include <cstddef>

namespace quilvane {

// 8-bit samples, rows top to bottom, pixels left to right, channels samples a pixel.
struct PictureShape {
    int width;
    int height;
    int channels;

    std::size_t row_bytes() const noexcept {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    }
};

class Picture {
public:
    virtual PictureShape shape() const noexcept = 0;

    // Writes every byte of rows first to first + count - 1 (within the height), row first + k at
    // out + k * stride. The same rows always get the same bytes, in whatever order they are asked.
    virtual void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const = 0;

protected:
    ~Picture() = default;
};

// Where a call's picture goes. write() asks the picture for its rows and owns whatever it
// allocates for them; it throws what its output's failures call for.
class PictureSink {
public:
    virtual void write(const Picture& picture) = 0;

protected:
    ~PictureSink() = default;
};

}  // namespace quilvane
