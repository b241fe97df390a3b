#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quorvelin::protocol {

// Bytes that stay at the same place, unchanged and of the same length, for as long as
// any segment refers to their owner. `bytes` may be called on any thread.
class StableByteOwner {
  public:
    virtual ~StableByteOwner() = default;
    virtual std::span<const std::uint8_t> bytes() const = 0;
};

// Many stable byte runs, each named by a non-zero token, with the same promise.
// `release` may be called on whichever thread drops the last segment holding a token.
class StableByteOwnerPool {
  public:
    virtual ~StableByteOwnerPool() = default;
    virtual std::span<const std::uint8_t> bytes(std::uint64_t token) const = 0;
    virtual void release(std::uint64_t token) = 0;
};

// One token of a pool. The token is released exactly once: on `release` or on
// destruction, whichever comes first. Token 0 holds nothing.
class StableOwnerLease {
  public:
    StableOwnerLease() = default;
    StableOwnerLease(std::shared_ptr<StableByteOwnerPool> pool, std::uint64_t token)
        : pool_(std::move(pool)), token_(pool_ ? token : 0) {}
    StableOwnerLease(StableOwnerLease&& other) noexcept
        : pool_(std::move(other.pool_)), token_(std::exchange(other.token_, 0)) {}
    StableOwnerLease& operator=(StableOwnerLease&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::move(other.pool_);
            token_ = std::exchange(other.token_, 0);
        }
        return *this;
    }
    StableOwnerLease(const StableOwnerLease&) = delete;
    StableOwnerLease& operator=(const StableOwnerLease&) = delete;
    ~StableOwnerLease() { release(); }

    void release() {
        const auto token = std::exchange(token_, 0);
        if (token != 0)
            pool_->release(token);
        pool_.reset();
    }

    std::uint64_t token() const { return token_; }
    const StableByteOwnerPool* pool() const { return pool_.get(); }

  private:
    std::shared_ptr<StableByteOwnerPool> pool_;
    std::uint64_t token_ = 0;
};

}  // namespace quorvelin::protocol
