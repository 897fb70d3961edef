// The stages of a call, and where the stage clock is told which one runs.
#include "pipeline/pipeline.hpp"

#include "level2/records.hpp"
#include "render/render.hpp"

namespace quilvane {
namespace {

// The bands drawn for the writer, charged to the render rather than to the encoder.
class TimedPicture final : public Picture {
public:
    TimedPicture(const Picture& picture, StageClock& clock) : picture_(picture), clock_(clock) {}

    PictureShape shape() const noexcept override { return picture_.shape(); }

    // The sink calls this from inside its write, once per band it wants, so the clock swings to
    // render and back to encode each time. For two bands it enters render, encode, render, encode.
    void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const override {
        clock_.enter(Stage::render);
        picture_.draw_rows(first, count, out, stride);
        clock_.enter(Stage::encode);
    }

private:
    const Picture& picture_;
    StageClock& clock_;
};

}  // namespace

void decode_chunk(const unsigned char* chunk, std::uint64_t size, PolarGrid& grid, StageClock* clock) {
    skip_volume_header(chunk, size);
    decompress_records(chunk, size, grid, clock);
}

void draw_grid(const PolarGrid& grid, PictureSink& sink, StageClock* clock) {
    // Entered before the picture is constructed, so that its set-up counts as rendering.
    enter_stage(clock, Stage::render);
    const ReflectivityPicture picture(grid);
    // Without a clock the picture goes to the sink directly, as TimedPicture needs a clock to
    // refer to.
    if (clock == nullptr) {
        sink.write(picture);
        return;
    }
    // The wrapper is a temporary that lives until write returns; the sink must not keep a
    // reference to it.
    sink.write(TimedPicture(picture, *clock));
}

void render_chunk(const unsigned char* chunk, std::uint64_t size, PictureSink& sink, StageClock* clock) {
    enter_stage(clock, Stage::grid);
    PolarGrid grid;
    decode_chunk(chunk, size, grid, clock);
    draw_grid(grid, sink, clock);
    // The grid is destroyed at the closing brace, after this line, so the time to free it is
    // charged to release.
    enter_stage(clock, Stage::release);
}

ChunkDescription render_and_describe_chunk(const unsigned char* chunk, std::uint64_t size, PictureSink& sink) {
    PolarGrid grid;
    ReflectivityDrawing drawing(grid);
    // The drawing is passed along as a visitor, so the grid is filled during this call and must be
    // drawn after it.
    const ChunkDescription description = describe_chunk(chunk, size, &drawing);
    draw_grid(grid, sink);
    return description;
}

}  // namespace quilvane
