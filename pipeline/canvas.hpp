// A picture built up chunk by chunk: each chunk's records are decoded once, into a grid kept
// between calls, and the picture drawn from it is always the one render_chunk would make of
// all the chunks added so far, concatenated. Safe to share between threads: one lock of its own
// serialises the calls on one canvas.
//
// What it holds: the grid (up to 8.6 MB, only the rows written); while a stream is cut by the
// end of the bytes so far, a second grid with that stream's records drawn over the first, and the
// undecoded bytes of the cut stream; a description of each; during add, one record buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "level2/describe.hpp"
#include "level2/record_stream.hpp"
#include "quilvane/picture.hpp"
#include "quilvane/polar_grid.hpp"

namespace quilvane {

class Canvas {
public:
    Canvas();

    // Decodes the chunk's size bytes as the continuation of those added so far. Throws
    // std::bad_alloc; the canvas then still shows what the bytes before and those of this chunk
    // that were decoded give, and write() finishes the decode.
    void add(const unsigned char* chunk, std::uint64_t size);

    // Draws the picture of the chunks so far and hands it to the sink; throws what the sink throws.
    void write(PictureSink& sink);

    // What describe_chunk says of the chunks so far, concatenated.
    ChunkDescription describe();

    // Back to no chunk at all, every cell no data.
    void clear();

    struct Counts {
        std::uint64_t chunks;  // add calls since made or cleared
        std::uint64_t bytes;   // their sizes summed
        std::uint64_t held;    // bytes kept undecoded, waiting for the rest of a stream
    };
    Counts counts();

private:
    void decode_locked();

    std::mutex mutex_;
    std::unique_ptr<PolarGrid> grid_;                  // every settled record drawn
    std::unique_ptr<PolarGrid> shown_;                 // grid_ with a cut stream's records over it; null when none
    ChunkDescriber described_;                         // of every settled record
    std::unique_ptr<ChunkDescriber> shown_described_;  // and of the cut stream's, with shown_
    RecordStream stream_;
    bool unfinished_ = false;  // an add threw: the decode of its bytes is not finished
    std::uint64_t chunks_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace quilvane
