// The canvas's grids and the lock that guards them.
#include "pipeline/canvas.hpp"

#include <algorithm>

#include "pipeline/pipeline.hpp"

namespace quilvane {
namespace {

std::unique_ptr<PolarGrid> copy_of(const PolarGrid& grid) {
    auto copy = std::make_unique<PolarGrid>();
    for (std::size_t r = 0; r < kAzimuthRows; ++r) {
        if (!grid.row_written(r)) continue;
        const std::span<const float> from = grid.row(r);
        std::copy(from.begin(), from.end(), copy->write_row(r).begin());
    }
    return copy;
}

// Draws a cut stream's records over a copy of the settled grid, made when the first comes.
class OnShow final : public RecordVisitor {
public:
    OnShow(const PolarGrid& settled, std::unique_ptr<PolarGrid>& shown) : settled_(settled), shown_(shown) {}
    void record(std::span<const unsigned char> record, std::uint64_t length) override {
        if (!shown_) shown_ = copy_of(settled_);
        ReflectivityDrawing(*shown_).record(record, length);
    }

private:
    const PolarGrid& settled_;
    std::unique_ptr<PolarGrid>& shown_;
};

}  // namespace

Canvas::Canvas() : grid_(std::make_unique<PolarGrid>()) {}

void Canvas::decode_locked() {
    shown_.reset();
    unfinished_ = true;
    ReflectivityDrawing settled(*grid_);
    OnShow provisional(*grid_, shown_);
    stream_.decode(settled, provisional);
    unfinished_ = false;
}

void Canvas::add(const unsigned char* chunk, std::uint64_t size) {
    const std::lock_guard lock(mutex_);
    stream_.append(chunk, size);
    ++chunks_;
    bytes_ += size;
    decode_locked();
}

void Canvas::write(PictureSink& sink) {
    const std::lock_guard lock(mutex_);
    if (unfinished_) decode_locked();
    draw_grid(shown_ ? *shown_ : *grid_, sink);
}

void Canvas::clear() {
    const std::lock_guard lock(mutex_);
    auto fresh = std::make_unique<PolarGrid>();
    stream_.clear();
    shown_.reset();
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
