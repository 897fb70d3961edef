// The PNG encoder's memory: every live block on a list of its call, so that an encoder cut off
// by std::bad_alloc leaves nothing behind.
#include "tests/stb/encoder_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quilvane {
namespace {

thread_local EncoderMemory* current = nullptr;

}  // namespace

EncoderMemory::EncoderMemory() noexcept : outer_(current) { current = this; }

EncoderMemory::~EncoderMemory() {
    while (live_ != nullptr) release(live_ + 1);
    current = outer_;
}

void* EncoderMemory::allocate(std::size_t size) { return resize(nullptr, size); }

void* EncoderMemory::resize(void* block, std::size_t size) {
    if (size > SIZE_MAX - sizeof(Header)) throw std::bad_alloc();
    Header* old = block == nullptr ? nullptr : static_cast<Header*>(block) - 1;
    if (old != nullptr) current->unlink(old);
    auto* moved = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
    if (moved == nullptr) {
        if (old != nullptr) current->link(old);  // realloc left it as it was
        throw std::bad_alloc();
    }
    current->link(moved);
    return moved + 1;
}

void EncoderMemory::release(void* block) noexcept {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    current->unlink(header);
    std::free(header);
}

void EncoderMemory::link(Header* header) noexcept {
    header->previous = nullptr;
    header->next = live_;
    if (live_ != nullptr) live_->previous = header;
    live_ = header;
}

void EncoderMemory::unlink(Header* header) noexcept {
    (header->previous != nullptr ? header->previous->next : live_) = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
}

}  // namespace quilvane
