// The large buffers of one call (record buffer, image, the PNG writer's tables and output),
// taken straight from the kernel and given back when they go. Fresh pages read as zero, so
// nothing is cleared by hand and untouched pages cost nothing; where the kernel hands out huge
// pages on request, a buffer that asks for them is touched in a few faults instead of
// thousands. Each buffer belongs to whoever holds it; nothing is kept between buffers.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quilvane {

enum class PageSize {
    small,       // for buffers of which only a part is usually touched
    huge,        // for buffers that are written all over
    huge_exact,  // the same, but the mapping ends with the buffer: its last part, short of a whole
                 // huge page, has small pages, so that nothing past its end is ever backed
};

// The transparent huge page size of x86-64 and of aarch64 with 4 KiB pages. Elsewhere the
// alignment merely goes unused.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// A multiple of the small page size of every system the module builds for.
inline constexpr std::size_t kSmallPageBytes = std::size_t{64} << 10;

inline constexpr std::size_t kMallocAlignment = 64;

#if defined(__SANITIZE_ADDRESS__)
#define QUILVANE_PAGE_BUFFER_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILVANE_PAGE_BUFFER_FROM_MALLOC 1
#endif
#endif

class PageBuffer {
public:
    PageBuffer() noexcept = default;

    // size zero bytes (or, for buffers that need no first value, bytes that are zero from the
    // kernel but not cleared by hand under AddressSanitizer); std::bad_alloc when the kernel
    // refuses.
    enum class Contents { zero, any };
    PageBuffer(std::size_t size, PageSize pages, Contents contents = Contents::zero) : size_(size) {
        if (size == 0) return;
#ifdef QUILVANE_PAGE_BUFFER_FROM_MALLOC
        // AddressSanitizer sees the bounds of a heap block, not of a mapping; cache-line
        // alignment is all that the buffers' users rely on.
        (void)pages;
        if (size > SIZE_MAX - kMallocAlignment) throw std::bad_alloc();
        const std::size_t rounded = (size + kMallocAlignment - 1) / kMallocAlignment * kMallocAlignment;
        data_ = static_cast<unsigned char*>(std::aligned_alloc(kMallocAlignment, rounded));
        if (data_ == nullptr) throw std::bad_alloc();
        if (contents == Contents::zero) std::memset(data_, 0, rounded);
        mapped_ = rounded;
#else
        (void)contents;
        if (pages == PageSize::small || size < kHugePageBytes) {
            map_small(size);
        } else {
            map_huge(size, pages == PageSize::huge ? kHugePageBytes : kSmallPageBytes);
        }
#endif
    }

    ~PageBuffer() { release(); }

    PageBuffer(PageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}

    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }

    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    unsigned char* data() noexcept { return data_; }
    const unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    void map_small(std::size_t size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(p);
        mapped_ = size;
    }

    // A whole number of `unit`s (huge pages, or small ones) on a huge page boundary. Kernels that
    // place such mappings on a boundary themselves need one call; elsewhere one huge page more
    // is mapped and the ends on either side are given back.
    void map_huge(std::size_t size, std::size_t unit) {
        const std::size_t length = (size + unit - 1) / unit * unit;
        if (length < size || length > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
        void* placed = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (placed == MAP_FAILED) throw std::bad_alloc();
        if (reinterpret_cast<std::uintptr_t>(placed) % kHugePageBytes == 0) {
            advise_huge(placed, length);
            return;
        }
        munmap(placed, length);
        const std::size_t reserved = length + kHugePageBytes;
        void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
        const std::size_t head = aligned - start;
        if (head != 0) munmap(p, head);
        if (reserved - head != length) munmap(reinterpret_cast<void*>(aligned + length), reserved - head - length);
        advise_huge(reinterpret_cast<void*>(aligned), length);
    }

    void advise_huge(void* p, std::size_t length) noexcept {
        data_ = static_cast<unsigned char*>(p);
        mapped_ = length;
        // Only a request: a kernel without transparent huge pages, or with them turned off,
        // refuses it or ignores it, and the buffer keeps small pages. Systems without the request
        // (macOS) keep them too.
#ifdef MADV_HUGEPAGE
        madvise(p, length, MADV_HUGEPAGE);
#endif
    }

    void release() noexcept {
        if (data_ == nullptr) return;
#ifdef QUILVANE_PAGE_BUFFER_FROM_MALLOC
        std::free(data_);
#else
        munmap(data_, mapped_);
#endif
        data_ = nullptr;
        size_ = 0;
        mapped_ = 0;
    }

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace quilvane
