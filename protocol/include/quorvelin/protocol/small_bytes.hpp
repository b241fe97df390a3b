/*
 * Collects bytes in an inline array and moves to a heap vector once an append would pass N. After
 * that the vector holds the whole run, so a read gets one contiguous span from either place.
 * Appending never goes back to the inline array.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvelin::protocol {

// A growable byte run that stays inline up to N bytes.
template <std::size_t N>
class SmallBytes {
  public:
    SmallBytes() = default;
    explicit SmallBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty())
            return;
        // With N = 32 and 30 bytes held, 2 more still fit inline, while 3 more put all 33 on the
        // heap.
        if (!spilled_ && len_ + bytes.size() <= N) {
            std::ranges::copy(bytes, inline_.begin() + static_cast<std::ptrdiff_t>(len_));
            len_ += bytes.size();
            return;
        }
        if (!spilled_) {
            heap_.reserve(len_ + bytes.size());
            // The bytes held so far go in first, which keeps the run in order.
            heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
            spilled_ = true;
        }
        heap_.insert(heap_.end(), bytes.begin(), bytes.end());
        len_ = heap_.size();
    }

    std::span<const std::uint8_t> bytes() const {
        return spilled_ ? std::span<const std::uint8_t>(heap_)
                        : std::span<const std::uint8_t>(inline_.data(), len_);
    }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    bool is_inline() const { return !spilled_; }

  private:
    std::array<std::uint8_t, N> inline_{};
    std::size_t len_ = 0;
    bool spilled_ = false;
    std::vector<std::uint8_t> heap_;
};

}  // namespace quorvelin::protocol
