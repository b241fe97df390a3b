#include "quorvelin/runtime/frame_cache.hpp"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVELIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVELIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace quorvelin::runtime::detail {

// Under AddressSanitizer nothing is kept: its own quarantine of freed memory catches a
// frame used after its task ended, which a reused block would hide.
#if defined(QUORVELIN_ADDRESS_SANITIZER)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

FrameCache::~FrameCache() {
    for (std::size_t index = 0; index < kClasses; ++index) {
        const std::size_t block = (index + 1) * kGranule;
        while (FreeBlock* head = heads_[index]) {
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
    heads_[index] = head->next;
    --counts_[index];
    bytes_ -= block;
    return head;
}

bool FrameCache::keep(void* frame, std::size_t block) noexcept {
    if (!kKeeps || block > kGranule * kClasses)
        return false;
    const std::size_t index = class_of(block);
    const std::size_t count = counts_[index];
    if ((count >= kFramesPerClass && (count + 1) * block > kBytesPerClass) ||
        bytes_ + block > kBytesInAll)
        return false;
    auto* kept = static_cast<FreeBlock*>(frame);
    kept->next = heads_[index];
    heads_[index] = kept;
    ++counts_[index];
    bytes_ += block;
    return true;
}

std::size_t FrameCache::kept_blocks() const noexcept {
    std::size_t total = 0;
    for (const std::uint16_t count : counts_)
        total += count;
    return total;
}

}  // namespace quorvelin::runtime::detail
