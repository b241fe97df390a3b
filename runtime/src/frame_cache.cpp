#include "quorvelin/runtime/frame_cache.hpp"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVELIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVELIN_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(QUORVELIN_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define QUORVELIN_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUORVELIN_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUORVELIN_POISON(address, size) static_cast<void>(0)
#define QUORVELIN_UNPOISON(address, size) static_cast<void>(0)
#endif

namespace quorvelin::runtime::detail {

// A kept block is poisoned under AddressSanitizer, so a frame used after its task ended
// is still caught while its memory waits here.

FrameCache::~FrameCache() {
    for (std::size_t index = 0; index < kClasses; ++index) {
        const std::size_t block = (index + 1) * kGranule;
        while (FreeBlock* head = heads_[index]) {
            QUORVELIN_UNPOISON(head, block);
            heads_[index] = head->next;
            ::operator delete(head, block);
        }
    }
}

void* FrameCache::take(std::size_t block) noexcept {
    if (block > kGranule * kClasses)
        return nullptr;
    const std::size_t index = class_of(block);
    FreeBlock* head = heads_[index];
    if (head == nullptr)
        return nullptr;
    QUORVELIN_UNPOISON(head, block);
    heads_[index] = head->next;
    --counts_[index];
    return head;
}

bool FrameCache::keep(void* frame, std::size_t block) noexcept {
    if (block > kGranule * kClasses)
        return false;
    const std::size_t index = class_of(block);
    if ((counts_[index] + 1U) * block > kBytesPerClass)
        return false;
    auto* kept = static_cast<FreeBlock*>(frame);
    kept->next = heads_[index];
    heads_[index] = kept;
    ++counts_[index];
    QUORVELIN_POISON(kept, block);
    return true;
}

std::size_t FrameCache::kept_blocks() const noexcept {
    std::size_t total = 0;
    for (const std::uint16_t count : counts_)
        total += count;
    return total;
}

}  // namespace quorvelin::runtime::detail
