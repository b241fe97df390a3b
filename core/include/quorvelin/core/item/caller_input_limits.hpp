#pragma once

// The size checks an interface makes before it copies a caller's canonical key or
// structured value. Nothing an operation takes is longer than the largest structured
// value, so a longer input is refused before any copy is tried, with the very error the
// operation would give it. Shorter inputs are copied and left to the operation, which
// checks them in its own order (the namespace before the key, the key before the value).

#include <cstdint>
#include <expected>

#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

// Key TooLarge (maximum MAX_CANONICAL_KEY_BYTES) above the largest structured value.
std::expected<void, ClientError> check_canonical_key_length(std::uint64_t length);
// Value Structured ResourceLimit (Bytes) above the largest structured value.
std::expected<void, ClientError> check_structured_value_length(std::uint64_t length);

}  // namespace quorvelin::core
