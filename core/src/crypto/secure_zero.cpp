/*
 * Appends bytes to a secret buffer. It grows the storage by hand, because a reallocation inside
 * the vector would release the old block before wipe() could run on it.
 */
#include "quorvelin/core/crypto/secure_zero.hpp"

#include <algorithm>

namespace quorvelin::core::crypto {

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    if (bytes_.capacity() - bytes_.size() < bytes.size()) {
        std::vector<std::uint8_t> grown;
        // At least doubling keeps regrowth rare: with 10 of 16 bytes used, adding 8 reserves
        // max(18, 32) = 32.
        grown.reserve(std::max(bytes_.size() + bytes.size(), bytes_.capacity() * 2));
        grown.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_ = std::move(grown);
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace quorvelin::core::crypto
