#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "quorvelin/testserver/request.hpp"

namespace quorvelin::testserver {

// Immutable bytes that copies share instead of duplicating, so a stored value can be
// answered many times, and outlive its item, without being copied.
class SharedBytes {
  public:
    using value_type = std::uint8_t;
    using iterator = std::span<const std::uint8_t>::iterator;
    using const_iterator = iterator;

    SharedBytes() = default;
    SharedBytes(Bytes bytes)
        : owner_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))),
          view_(owner_ ? std::span<const std::uint8_t>(*owner_) : std::span<const std::uint8_t>{}) {
    }
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}

    std::span<const std::uint8_t> view() const { return view_; }
    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    iterator begin() const { return view_.begin(); }
    iterator end() const { return view_.end(); }
    std::uint8_t operator[](std::size_t index) const { return view_[index]; }
    Bytes to_bytes() const { return Bytes(view_.begin(), view_.end()); }

    // `count` bytes from `offset`, sharing this buffer.
    SharedBytes slice(std::size_t offset, std::size_t count) const {
        SharedBytes part;
        if (count > 0) {
            part.owner_ = owner_;
            part.view_ = view_.subspan(offset, count);
        }
        return part;
    }

    // Equal bytes, wherever they live.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return std::ranges::equal(a.view_, b.view_);
    }
    friend bool operator==(const SharedBytes& a, const Bytes& b) {
        return std::ranges::equal(a.view_, b);
    }

  private:
    std::shared_ptr<const Bytes> owner_;
    std::span<const std::uint8_t> view_;
};

}  // namespace quorvelin::testserver
