// Memory of the PNG encoder for one call. The encoder does not survive its own allocation
// failures: a buffer that cannot grow is written past its end, and a failed file buffer leaks
// the compressed stream. So the unit that compiles it routes its allocations here: a failure
// throws std::bad_alloc out through the encoder (compiled as C++), and whatever blocks it still
// holds are freed when the call's EncoderMemory goes.
#pragma once

#include <cstddef>

namespace quilvane {

// One per call, on the calling thread, alive while the encoder runs. The static functions take
// their blocks from the innermost EncoderMemory of their thread.
class EncoderMemory {
public:
    EncoderMemory() noexcept;
    ~EncoderMemory();
    EncoderMemory(const EncoderMemory&) = delete;
    EncoderMemory& operator=(const EncoderMemory&) = delete;

    // malloc, realloc and free, except that a failure throws std::bad_alloc (leaving a block
    // that was to be resized as it was) and every block is freed with its EncoderMemory.
    static void* allocate(std::size_t size);
    static void* resize(void* block, std::size_t size);
    static void release(void* block) noexcept;

private:
    // In front of every block; keeps the block's alignment that of malloc.
    struct alignas(std::max_align_t) Header {
        Header* previous;
        Header* next;
    };

    void link(Header* header) noexcept;
    void unlink(Header* header) noexcept;

    EncoderMemory* outer_;
    Header* live_ = nullptr;
};

}  // namespace quilvane
