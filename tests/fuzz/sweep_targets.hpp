// What every fuzz target also does with what it decoded: draw each moment it holds with
// render_sweep, the picture's rows drawn as a writer would ask for them and dropped.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "level2/volume.hpp"
#include "quilvane/picture.hpp"
#include "render/palette.hpp"
#include "render/sweep.hpp"

namespace quilvane::fuzz {

// Small pictures: the geometry and colour paths are the same at every size.
constexpr int kSweepFuzzPixels = 64;
constexpr std::size_t kSweepFuzzBand = 16;  // rows a band

class DroppedRows final : public PictureSink {
public:
    void write(const Picture& picture) override {
        const PictureShape shape = picture.shape();
        std::vector<unsigned char> band(shape.row_bytes() * kSweepFuzzBand);
        for (std::size_t y = 0; y < static_cast<std::size_t>(shape.height); y += kSweepFuzzBand) {
            const std::size_t rows = std::min(kSweepFuzzBand, static_cast<std::size_t>(shape.height) - y);
            picture.draw_rows(y, rows, band.data(), shape.row_bytes());
        }
    }
};

inline const Palette& builtin_palette(MomentKind kind) {
    static const std::array<Palette, kMomentKinds> palettes = [] {
        std::array<Palette, kMomentKinds> out;
        for (std::size_t k = 0; k < kMomentKinds; ++k)
            out[k] = parse_palette(find_builtin_palette(kMomentNames[k])->text);
        return out;
    }();
    return palettes[static_cast<std::size_t>(kind)];
}

// Each moment of the volume at its default cut, and the cut nearest the zenith.
inline void draw_sweeps(const Volume& volume) {
    DroppedRows sink;
    for (std::size_t k = 0; k < kMomentKinds; ++k) {
        SweepRequest request;
        request.moment = static_cast<MomentKind>(k);
        request.pixels = kSweepFuzzPixels;
        request.palette = &builtin_palette(request.moment);
        if (render_sweep(volume, request, sink).verdict != SweepVerdict::drawn) continue;
        request.angle = 90.0;
        render_sweep(volume, request, sink);
    }
}

}  // namespace quilvane::fuzz
