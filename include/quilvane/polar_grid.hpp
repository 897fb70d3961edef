// The polar reflectivity grid that the decoder fills and the renderer reads.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>

#include "quilvane/page_buffer.hpp"

namespace quilvane {

inline constexpr std::size_t kAzimuthRows = 3600;  // 0.1-degree rows, clockwise from north
inline constexpr std::size_t kGates = 600;         // range bins per row
inline constexpr float kNoData = -999.0f;          // every cell's value until a radial writes it

// Where a grid's rows are allocated: pages of the grid's own, huge ones where the kernel offers
// them, so that the rows written at every call cost a few page faults rather than thousands, and
// rows never written cost none; they go back to the kernel with the grid. Under
// AddressSanitizer each row comes from the heap instead, so that it sees every row's bounds.
class GridMemory {
public:
#ifdef QUILVANE_PAGE_BUFFER_FROM_MALLOC
    std::pmr::memory_resource* resource() noexcept { return std::pmr::new_delete_resource(); }
#else
    std::pmr::memory_resource* resource() noexcept { return &rows_; }

private:
    static constexpr std::size_t kBytes = kAzimuthRows * (kGates * sizeof(float) + alignof(std::max_align_t));
    PageBuffer pages_{kBytes, PageSize::huge, PageBuffer::Contents::any};
    std::pmr::monotonic_buffer_resource rows_{pages_.data(), pages_.size(), std::pmr::null_memory_resource()};
#endif
};

// What every cell of a row holds until a radial writes the row.
inline constexpr std::array<float, kGates> kNoDataRow = [] {
    std::array<float, kGates> row{};
    row.fill(kNoData);
    return row;
}();

// Reflectivity in dBZ, every cell kNoData when made. Each row is its own allocation of kGates
// floats, from the grid's memory. A row is written only through write_row(), which gives it its
// kNoData the first time and marks it: until then the row's memory is not touched, and row()
// reads it as kNoDataRow, which lets a reader take such a row for no data without looking.
class PolarGrid {
public:
    PolarGrid() {
        try {
            for (float*& row : rows_)
                row = static_cast<float*>(memory_->resource()->allocate(kRowBytes, alignof(float)));
        } catch (...) {
            release();
            throw;
        }
    }

    ~PolarGrid() { release(); }

    PolarGrid(PolarGrid&& other) noexcept
        : memory_(std::move(other.memory_)), rows_(other.rows_), written_(other.written_) {}
    PolarGrid(const PolarGrid&) = delete;
    PolarGrid& operator=(const PolarGrid&) = delete;
    PolarGrid& operator=(PolarGrid&&) = delete;  // the rows belong to the memory they came from

    // r below kAzimuthRows; not checked.
    std::span<const float> row(std::size_t r) const noexcept {
        return {written_[r] ? rows_[r] : kNoDataRow.data(), kGates};
    }
    std::span<float> write_row(std::size_t r) noexcept {
        if (!written_[r]) {
            std::copy(kNoDataRow.begin(), kNoDataRow.end(), rows_[r]);
            written_[r] = true;
        }
        return {rows_[r], kGates};
    }
    bool row_written(std::size_t r) const noexcept { return written_[r]; }

private:
    static constexpr std::size_t kRowBytes = kGates * sizeof(float);

    void release() noexcept {
        if (memory_ == nullptr) return;  // moved from
        for (float* row : rows_) {
            if (row != nullptr) memory_->resource()->deallocate(row, kRowBytes, alignof(float));
        }
    }

    std::unique_ptr<GridMemory> memory_ = std::make_unique<GridMemory>();
    std::array<float*, kAzimuthRows> rows_{};
    std::bitset<kAzimuthRows> written_;
};

}  // namespace quilvane
