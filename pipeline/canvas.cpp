// The canvas's grids and the lock that guards them.
#include "pipeline/canvas.hpp"

#include <algorithm>

#include "pipeline/pipeline.hpp"

namespace quilvane {
namespace {

// Rows never written are skipped and not copied as empty ones, so the copy asks for no more rows
// than the source has in use.
std::unique_ptr<PolarGrid> copy_of(const PolarGrid& grid) {
    auto copy = std::make_unique<PolarGrid>();
    for (std::size_t r = 0; r < kAzimuthRows; ++r) {
        if (!grid.row_written(r)) continue;
        const std::span<const float> from = grid.row(r);
        std::copy(from.begin(), from.end(), copy->write_row(r).begin());
    }
    return copy;
}

// Draws and describes each record it is handed.
class Settled final : public RecordVisitor {
public:
    Settled(PolarGrid& grid, ChunkDescriber& described) : drawing_(grid), described_(described) {}
    void record(std::span<const unsigned char> record, std::uint64_t length) override {
        described_.record(record, length);
        drawing_.record(record, length);
    }

private:
    ReflectivityDrawing drawing_;
    ChunkDescriber& described_;
};

// Draws and describes a cut stream's records over copies of the settled grid and description,
// made when the first comes.
class OnShow final : public RecordVisitor {
public:
    OnShow(const PolarGrid& grid, const ChunkDescriber& described, std::unique_ptr<PolarGrid>& shown,
           std::unique_ptr<ChunkDescriber>& shown_described)
        : grid_(grid), described_(described), shown_(shown), shown_described_(shown_described) {}
    void record(std::span<const unsigned char> record, std::uint64_t length) override {
        // The copies are made once per decode; later records of the cut stream add to the same
        // pair. If the second allocation throws, shown_ is left without its description, which the
        // resets in decode_locked clear on the next attempt.
        if (!shown_) {
            shown_ = copy_of(grid_);
            shown_described_ = std::make_unique<ChunkDescriber>(described_);
        }
        Settled(*shown_, *shown_described_).record(record, length);
    }

private:
    const PolarGrid& grid_;
    const ChunkDescriber& described_;
    std::unique_ptr<PolarGrid>& shown_;
    std::unique_ptr<ChunkDescriber>& shown_described_;
};

}  // namespace

Canvas::Canvas() : grid_(std::make_unique<PolarGrid>()) {}

// The caller must hold mutex_, which is not recursive, so this must not lock it again.
void Canvas::decode_locked() {
    // What was drawn for a cut stream is dropped first, because the bytes now held may complete
    // that stream or carry it further.
    shown_.reset();
    shown_described_.reset();
    // Raised before the work and lowered only at the end, so an exception leaves it set and the
    // next write or describe decodes again.
    unfinished_ = true;
    Settled settled(*grid_, described_);
    OnShow provisional(*grid_, described_, shown_, shown_described_);
    stream_.decode(settled, provisional);
    // Both descriptions need the header, since describe returns the provisional one whenever it
    // exists.
    if (const unsigned char* header = stream_.volume_header()) {
        described_.volume_header(header);
        if (shown_described_) shown_described_->volume_header(header);
    }
    unfinished_ = false;
}

void Canvas::add(const unsigned char* chunk, std::uint64_t size) {
    const std::lock_guard lock(mutex_);
    // The bytes are stored before they are counted: if append throws, both counts stay as they
    // were, while a throw from the decode leaves the chunk counted.
    stream_.append(chunk, size);
    ++chunks_;
    bytes_ += size;
    decode_locked();
}

void Canvas::write(PictureSink& sink) {
    const std::lock_guard lock(mutex_);
    if (unfinished_) decode_locked();
    // The sink runs with the lock held, so it must not call back into this canvas.
    draw_grid(shown_ ? *shown_ : *grid_, sink);
}

ChunkDescription Canvas::describe() {
    const std::lock_guard lock(mutex_);
    if (unfinished_) decode_locked();
    return (shown_described_ ? *shown_described_ : described_).description();
}

void Canvas::clear() {
    const std::lock_guard lock(mutex_);
    // Allocated before anything is cleared, so a std::bad_alloc here leaves the canvas as it was.
    auto fresh = std::make_unique<PolarGrid>();
    stream_.clear();
    shown_.reset();
    shown_described_.reset();
    described_ = ChunkDescriber();
    grid_ = std::move(fresh);
    unfinished_ = false;
    chunks_ = 0;
    bytes_ = 0;
}

Canvas::Counts Canvas::counts() {
    const std::lock_guard lock(mutex_);
    return {chunks_, bytes_, stream_.held()};
}

}  // namespace quilvane
