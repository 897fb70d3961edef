// The PNG encoder's memory: a failure throws instead of returning null, and nothing the encoder
// still held outlives the call. The leak checks of the ASan and memcheck runs see any block left.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "tests/stb/encoder_memory.hpp"

namespace quilvane {
namespace {

// More than any allocator hands out, yet not so large that a checker takes it for a negative size.
constexpr std::size_t kImpossible = std::size_t{1} << 60;

TEST(EncoderMemory, BlocksLeftBehindAreFreedWithTheCall) {
    const EncoderMemory memory;
    void* kept = EncoderMemory::allocate(1000);
    void* grown = EncoderMemory::resize(EncoderMemory::allocate(10), 100'000);
    void* freed = EncoderMemory::allocate(64);
    std::memset(kept, 1, 1000);
    std::memset(grown, 2, 100'000);
    EncoderMemory::release(freed);
    EncoderMemory::release(nullptr);
}

TEST(EncoderMemory, BlocksAreAlignedLikeMalloc) {
    const EncoderMemory memory;
    for (std::size_t size : {1, 7, 16, 4800, 5'761'200}) {
        const auto address = reinterpret_cast<std::uintptr_t>(EncoderMemory::allocate(size));
        EXPECT_EQ(address % alignof(std::max_align_t), 0U) << size;
    }
}

TEST(EncoderMemory, FailuresThrowAndKeepTheBlockToBeResized) {
    const EncoderMemory memory;
    auto* block = static_cast<unsigned char*>(EncoderMemory::allocate(16));
    std::memset(block, 0xAB, 16);
    EXPECT_THROW(EncoderMemory::allocate(kImpossible), std::bad_alloc);
    EXPECT_THROW(EncoderMemory::allocate(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(EncoderMemory::resize(block, kImpossible), std::bad_alloc);
    EXPECT_THROW(EncoderMemory::resize(block, SIZE_MAX), std::bad_alloc);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(block[i], 0xAB) << i;
    // Still a live block of this call: it can grow, keeping its bytes, and is freed at the end.
    block = static_cast<unsigned char*>(EncoderMemory::resize(block, 1 << 20));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(block[i], 0xAB) << i;
}

TEST(EncoderMemory, InnerCallsKeepTheirOwnBlocks) {
    const EncoderMemory outer;
    void* before = EncoderMemory::allocate(32);
    {
        const EncoderMemory inner;
        EncoderMemory::allocate(32);
    }
    // The outer call's list is intact after the inner one freed its own block.
    EncoderMemory::release(before);
    EncoderMemory::allocate(32);
}

TEST(EncoderMemory, EachThreadHasItsOwnCall) {
    const EncoderMemory memory;
    void* mine = EncoderMemory::allocate(32);
    std::thread other([] {
        const EncoderMemory theirs;
        for (int i = 0; i < 100; ++i) EncoderMemory::allocate(64);
    });
    other.join();
    EncoderMemory::release(mine);
}

}  // namespace
}  // namespace quilvane
