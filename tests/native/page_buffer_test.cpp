// The call's large buffers: zero and writable when made, on a huge page boundary when they ask
// for huge pages, std::bad_alloc when the kernel refuses, and handed over whole by a move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "quilvane/page_buffer.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"

namespace quilvane {
namespace {

// More than any kernel maps, yet not so large that a checker takes it for a negative size.
constexpr std::size_t kImpossible = std::size_t{1} << 60;

TEST(PageBuffer, FreshBuffersAreZeroAndWritable) {
    for (const PageSize pages : {PageSize::small, PageSize::huge, PageSize::huge_exact}) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, kHugePageBytes + 1, std::size_t{5'760'000}}) {
            PageBuffer buffer(size, pages);
            ASSERT_EQ(buffer.size(), size);
            EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size, [](unsigned char b) { return b == 0; }))
                << size;
            buffer.data()[0] = 1;
            buffer.data()[size - 1] = 2;
        }
    }
}

#ifndef QUILVANE_PAGE_BUFFER_FROM_MALLOC
TEST(PageBuffer, HugeBuffersStartOnAHugePage) {
    for (const PageSize pages : {PageSize::huge, PageSize::huge_exact}) {
        const PageBuffer buffer(3 * kHugePageBytes + 5, pages);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kHugePageBytes, 0U);
    }
}
#endif

TEST(PageBuffer, RefusalsThrowBadAlloc) {
    for (const PageSize pages : {PageSize::small, PageSize::huge, PageSize::huge_exact}) {
        EXPECT_THROW(PageBuffer(kImpossible, pages), std::bad_alloc);
        EXPECT_THROW(PageBuffer(SIZE_MAX, pages), std::bad_alloc);
        EXPECT_THROW(PageBuffer(SIZE_MAX - kHugePageBytes / 2, pages), std::bad_alloc);
    }
}

TEST(PageBuffer, AMoveHandsOverTheBytes) {
    PageBuffer first(100, PageSize::small);
    first.data()[99] = 7;
    PageBuffer second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(first.size(), 0U);
    ASSERT_EQ(second.size(), 100U);
    EXPECT_EQ(second.data()[99], 7);
    PageBuffer third(10, PageSize::huge);
    third = std::move(second);  // the old bytes of third go back
    EXPECT_EQ(third.data()[99], 7);
}

// The grid's rows are still 3600 allocations of their own, 600 floats of no data each, whether
// they were written or not; a row keeps its place when the grid moves.
TEST(PolarGrid, RowsAreSeparateArraysOfNoData) {
    PolarGrid grid;
    const auto all_no_data = [](std::span<const float> row) {
        return row.size() == kGates && std::all_of(row.begin(), row.end(), [](float v) { return v == kNoData; });
    };
    for (std::size_t r = 0; r < kAzimuthRows; ++r) {
        EXPECT_TRUE(all_no_data(grid.row(r))) << r;
        EXPECT_FALSE(grid.row_written(r));
    }
    std::vector<const float*> starts;
    for (std::size_t r = 0; r < kAzimuthRows; r += 2) {
        const std::span<float> row = grid.write_row(r);
        EXPECT_TRUE(all_no_data(row)) << r;
        EXPECT_TRUE(grid.row_written(r));
        EXPECT_EQ(grid.row(r).data(), row.data());
        starts.push_back(row.data());
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i)
        ASSERT_GE(starts[i] - starts[i - 1], static_cast<std::ptrdiff_t>(kGates));
    grid.write_row(7)[0] = 1.0f;
    EXPECT_TRUE(all_no_data(grid.row(8)));
    const float* seventh = grid.row(7).data();
    const PolarGrid moved(std::move(grid));
    EXPECT_EQ(moved.row(7).data(), seventh);
    EXPECT_EQ(moved.row(7)[0], 1.0f);
    EXPECT_TRUE(all_no_data(moved.row(9)));
}

TEST(RgbaImage, IsZeroWhenMade) {
    const RgbaImage image;
    ASSERT_EQ(image.size(), kImageBytes);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace quilvane
