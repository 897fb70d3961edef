// One call's stages, chunk to picture, in the order they always run: skip the volume header,
// make the grid, decode every record into it, draw it and hand the picture to a sink, free the
// grid. The binding, the benchmarks, the native tests and the fuzz targets all run them from
// here; no Python is seen. Every piece takes its inputs from the caller, so that other calls can
// be put together from the same stages.
#pragma once

#include <cstdint>

#include "level2/describe.hpp"
#include "quilvane/picture.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/stage_clock.hpp"

namespace quilvane {

// Writes the radials of the chunk's first size bytes into the caller's grid: the volume header
// skipped, then every record decompressed and walked. Throws std::bad_alloc when a record buffer
// or decompressor cannot be had.
void decode_chunk(const unsigned char* chunk, std::uint64_t size, PolarGrid& grid, StageClock* clock = nullptr);

// Draws the grid's plan view and hands it to the sink, which draws it band by band as it
// writes. Throws what the sink throws.
void draw_grid(const PolarGrid& grid, PictureSink& sink, StageClock* clock = nullptr);

// The whole call: a grid of its own, every cell no data, decoded, drawn, written, freed. A chunk
// that yields nothing still gives the picture of an empty grid.
void render_chunk(const unsigned char* chunk, std::uint64_t size, PictureSink& sink, StageClock* clock = nullptr);

// The whole call as render_chunk makes it, and describe_chunk's description of the chunk from
// the same decode: each record is decompressed once, then described and drawn.
ChunkDescription render_and_describe_chunk(const unsigned char* chunk, std::uint64_t size, PictureSink& sink);

}  // namespace quilvane
