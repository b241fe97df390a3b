#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorvelin::core::crypto {

// Overwrites memory with zeros in a way the compiler may not elide: the empty asm may read
// the memory behind the pointer, so the stores before it must happen. Inline, a wipe of a
// fixed small size is a few stores rather than a call through the crypto library.
inline void secure_zero(void* data, std::size_t length) noexcept {
    if (data == nullptr || length == 0)
        return;
    std::memset(data, 0, length);
    asm volatile("" : : "r"(data) : "memory");
}

// Fixed-size key material, zeroed when it goes away.
template <std::size_t N>
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        for (std::size_t i = 0; i < N; ++i)
            bytes_[i] = bytes[i];
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { secure_zero(bytes_.data(), N); }

    std::span<const std::uint8_t, N> view() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_view() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* mutable_data() { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    bool operator==(const SecretBytes&) const = default;

  private:
    std::array<std::uint8_t, N> bytes_{};
};

using SecretKey32 = SecretBytes<32>;

// A growable byte buffer for derivation inputs and other secrets: its whole capacity
// is zeroed when it goes away, and before every reallocation.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    // Appends within the capacity given at construction when possible; growing first
    // copies into a new allocation and zeroes the old one.
    void append(std::span<const std::uint8_t> bytes);
    void push_back(std::uint8_t byte) { append(std::span(&byte, 1)); }

    std::span<const std::uint8_t> view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    void wipe() noexcept { secure_zero(bytes_.data(), bytes_.capacity()); }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace quorvelin::core::crypto
