/*
 * Frees the memory blocks kept on free lists by size, and tells how many are being kept.
 */
#include "quorvelin/runtime/frame_cache.hpp"

#include <new>

namespace quorvelin::runtime::detail {

FrameCache::~FrameCache() {
    release();
}

void FrameCache::release() noexcept {
    for (std::size_t index = 0; index < kClasses; ++index) {
        // List 0 holds blocks of one granule, list 1 of two; the sized delete needs that exact
        // size.
        const std::size_t block = (index + 1) * kGranule;
        while (FreeBlock* head = heads_[index]) {
            heads_[index] = head->next;
            ::operator delete(head, block);
        }
        counts_[index] = 0;
    }
    bytes_ = 0;
}

std::size_t FrameCache::kept_blocks() const noexcept {
    std::size_t total = 0;
    for (const std::uint16_t count : counts_)
        total += count;
    return total;
}

}  // namespace quorvelin::runtime::detail
