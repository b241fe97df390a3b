#pragma once

// SipHash keys the hash tables whose keys come from outside (map keys, member names), so
// nobody who cannot see the key can make entries collide.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quorvelin {

struct SipHashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool operator==(const SipHashKey&) const = default;
};

// SipHash-c-d fed in pieces: the digest is that of all pieces written one after another.
template <int C, int D>
class SipHasher {
  public:
    explicit SipHasher(SipHashKey key) noexcept
        : v0_(key.k0 ^ 0x736f6d6570736575ULL),
          v1_(key.k1 ^ 0x646f72616e646f6dULL),
          v2_(key.k0 ^ 0x6c7967656e657261ULL),
          v3_(key.k1 ^ 0x7465646279746573ULL) {}

    SipHasher& write(std::span<const std::uint8_t> bytes) noexcept {
        const std::size_t n = bytes.size();
        std::size_t i = 0;
        std::size_t used = length_ % 8;
        length_ += n;
        if (used != 0) {
            for (; i < n && used < 8; ++i, ++used) {
                tail_ |= std::uint64_t{bytes[i]} << (8 * used);
            }
            if (used < 8) {
                return *this;
            }
            compress(tail_);
            tail_ = 0;
        }
        for (; n - i >= 8; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, 8);
            if constexpr (std::endian::native == std::endian::big) {
                word = std::byteswap(word);
            }
            compress(word);
        }
        for (used = 0; i < n; ++i, ++used) {
            tail_ |= std::uint64_t{bytes[i]} << (8 * used);
        }
        return *this;
    }

    SipHasher& write(std::string_view bytes) noexcept {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // Eight bytes, little-endian.
    SipHasher& write_u64(std::uint64_t value) noexcept {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return write(std::span<const std::uint8_t>(bytes));
    }

    std::uint64_t finish() const noexcept {
        SipHasher last = *this;
        last.compress((std::uint64_t{length_ & 0xff} << 56) | tail_);
        last.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) {
            last.round();
        }
        return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
    }

  private:
    void round() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    void compress(std::uint64_t word) noexcept {
        v3_ ^= word;
        for (int i = 0; i < C; ++i) {
            round();
        }
        v0_ ^= word;
    }

    std::uint64_t v0_;
    std::uint64_t v1_;
    std::uint64_t v2_;
    std::uint64_t v3_;
    std::uint64_t tail_ = 0;    // the bytes after the last whole word, little-endian
    std::uint64_t length_ = 0;  // bytes written so far
};

// The short-input variant the hash tables use.
using SipHasher13 = SipHasher<1, 3>;

// A fresh key from the kernel's generator (getrandom(2)). Where a sandbox forbids that
// call, the key is derived from the random bytes the kernel hands every process at start
// (AT_RANDOM): as unpredictable, though the same for every key drawn so.
SipHashKey random_sip_hash_key();

// The key of the tables that index untrusted keys in the value codecs: drawn once, on
// first use, and never changed afterwards, so it is no mutable state that clients share.
// One key per process (rather than per table) keeps those tables free of a system call.
const SipHashKey& process_sip_hash_key();

}  // namespace quorvelin
