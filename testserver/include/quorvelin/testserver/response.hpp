#pragma once

#include <cstdint>
#include <span>

#include "quorvelin/testserver/request.hpp"
#include "quorvelin/testserver/shared_bytes.hpp"

namespace quorvelin::testserver {

// What the server answers to one request, before framing.
struct Reply {
    std::uint8_t status;
    SharedBytes payload;
    bool operator==(const Reply&) const = default;
};

// Appends `value` in its canonical vu128 form.
void append_vu128(Bytes& out, std::uint64_t value);

// A response frame: status byte, vu128 request ID, vu128 payload length, payload.
Bytes encode_response_frame(std::uint8_t status, std::uint64_t request_id,
                            std::span<const std::uint8_t> payload);

// The binary namespace descriptor: ID and revision big-endian, the policy byte,
// the default TTL as a vu128 with a fixed default expiration.
Bytes encode_namespace_descriptor(std::uint64_t namespace_id, std::uint64_t revision,
                                  const WirePolicy& policy);

}  // namespace quorvelin::testserver
