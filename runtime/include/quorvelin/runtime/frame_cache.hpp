#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVELIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVELIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace quorvelin::runtime::detail {

// Coroutine frames a runtime's tasks freed, kept for the next task of the same size class:
// a steady stream of requests builds the same frames over and over, and the allocator's
// round trip costs more than the frame's work in many of them. Each class holds up to a
// fixed number of bytes or of frames, whichever is more, so that a runtime with many
// requests in flight (a worker serving pipelined callers) finds a frame for each of the
// next ones; the whole cache holds a bounded number of bytes. A frame over the largest
// class is never kept. Only the thread driving the runtime touches it.
class FrameCache {
  public:
    static constexpr std::size_t kGranule = 64;
    // Frames of up to 6 KiB: the request pipeline's largest are about 5 KiB.
    static constexpr std::size_t kClasses = 96;
    static constexpr std::size_t kBytesPerClass = 16 * 1024;
    // One frame of each layer for each of 64 requests in flight.
    static constexpr std::size_t kFramesPerClass = 64;
    static constexpr std::size_t kBytesInAll = 2 * 1024 * 1024;

    FrameCache() = default;
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    ~FrameCache();

    // The size of the block a frame of `size` bytes lives in: rounded up to its class, so
    // that any block of a class fits every frame of it.
    static constexpr std::size_t block_size(std::size_t size) noexcept {
        return size <= kGranule * kClasses ? (size + kGranule - 1) / kGranule * kGranule : size;
    }

    // A kept block of `block` bytes (a block_size), or null. Inline, as keep(): every task
    // frame comes and goes through them.
    void* take(std::size_t block) noexcept {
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

    // Keeps a freed block of `block` bytes; false when its class is full or it has none.
    bool keep(void* frame, std::size_t block) noexcept {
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

    std::size_t kept_blocks() const noexcept;
    bool empty() const noexcept { return bytes_ == 0; }
    // Hands every kept block back to the allocator.
    void release() noexcept;

  private:
    // Under AddressSanitizer nothing is kept: its own quarantine of freed memory catches a
    // frame used after its task ended, which a reused block would hide.
#if defined(QUORVELIN_ADDRESS_SANITIZER)
    static constexpr bool kKeeps = false;
#else
    static constexpr bool kKeeps = true;
#endif

    struct FreeBlock {
        FreeBlock* next;
    };
    static constexpr std::size_t class_of(std::size_t block) noexcept {
        return block / kGranule - 1;
    }

    std::array<FreeBlock*, kClasses> heads_{};
    std::array<std::uint16_t, kClasses> counts_{};
    std::size_t bytes_ = 0;
};

// Where task frames come from: the freed frames of the runtime the calling thread drives,
// otherwise the allocator. A frame may be freed on any thread.
void* allocate_task_frame(std::size_t size);
void free_task_frame(void* frame, std::size_t size) noexcept;

}  // namespace quorvelin::runtime::detail

namespace quorvelin::runtime {

// For objects every request makes and drops again, such as a transport's lane guard:
// their blocks come and go the way task frames do.
struct FrameCacheAllocated {
    static void* operator new(std::size_t size) { return detail::allocate_task_frame(size); }
    static void operator delete(void* block, std::size_t size) noexcept {
        detail::free_task_frame(block, size);
    }
};

}  // namespace quorvelin::runtime
