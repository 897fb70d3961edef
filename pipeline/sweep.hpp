// render_sweep from bytes: read, then render, decoding only the cut and moment it draws.
#pragma once

#include <cstdint>

#include "quilvane/picture.hpp"
#include "render/sweep.hpp"

namespace quilvane {

// render_sweep of the volume in the chunk's first size bytes, decoded by read_volume for that
// moment and that cut only: the same picture and result as reading the whole volume and drawing
// it. Throws what render_sweep throws, and std::bad_alloc.
SweepResult render_sweep(const unsigned char* chunk, std::uint64_t size, const SweepRequest& request,
                         PictureSink& sink);

}  // namespace quilvane
