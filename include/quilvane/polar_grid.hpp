// The polar reflectivity grid that the decoder fills and the renderer reads.
#pragma once

#include <bitset>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

#include "quilvane/page_buffer.hpp"

namespace quilvane {

inline constexpr std::size_t kAzimuthRows = 3600;  // 0.1-degree rows, clockwise from north
inline constexpr std::size_t kGates = 600;         // range bins per row
inline constexpr float kNoData = -999.0f;          // every cell's value until a radial writes it

// Where a grid's rows are allocated: pages of the grid's own, huge ones where the kernel offers
// them, so that the 8.6 MB written at every call cost a few page faults rather than two
// thousand; they go back to the kernel with the grid. Under AddressSanitizer each row comes
// from the heap instead, so that it sees every row's bounds.
class GridMemory {
public:
#ifdef QUILVANE_PAGE_BUFFER_FROM_MALLOC
    std::pmr::memory_resource* resource() noexcept { return std::pmr::new_delete_resource(); }
#else
    std::pmr::memory_resource* resource() noexcept { return &rows_; }

private:
    static constexpr std::size_t kBytes = kAzimuthRows * (kGates * sizeof(float) + alignof(std::max_align_t));
    PageBuffer pages_{kBytes, PageSize::huge};
    std::pmr::monotonic_buffer_resource rows_{pages_.data(), pages_.size(), std::pmr::null_memory_resource()};
#endif
};

// Reflectivity in dBZ. Each row is its own allocation of kGates floats, from the grid's memory.
// A row is written only through write_row(), which marks it: a row that was never asked for
// still holds kNoData in every cell, and a reader may take that without looking.
class PolarGrid {
public:
    PolarGrid() {
        rows_.reserve(kAzimuthRows);
        for (std::size_t r = 0; r < kAzimuthRows; ++r) rows_.emplace_back(kGates, kNoData, memory_->resource());
    }

    PolarGrid(PolarGrid&&) noexcept = default;
    PolarGrid& operator=(PolarGrid&&) = delete;  // the rows belong to the memory they came from

    // r below kAzimuthRows; not checked.
    std::span<const float> row(std::size_t r) const noexcept { return rows_[r]; }
    std::span<float> write_row(std::size_t r) noexcept {
        written_[r] = true;
        return rows_[r];
    }
    bool row_written(std::size_t r) const noexcept { return written_[r]; }

private:
    std::unique_ptr<GridMemory> memory_ = std::make_unique<GridMemory>();
    std::vector<std::pmr::vector<float>> rows_;
    std::bitset<kAzimuthRows> written_;
};

}  // namespace quilvane
