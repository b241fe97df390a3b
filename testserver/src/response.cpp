/*
 * Encodes replies as bytes: a response frame is a status byte, the request ID and payload length
 * as vu128 integers, and then the payload. A namespace descriptor, by contrast, carries its IDs as
 * fixed eight-byte integers.
 */
#include "quorvelin/testserver/response.hpp"

#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::testserver {

void append_vu128(Bytes& out, std::uint64_t value) {
    const auto encoded = protocol::encode_vu128(value);
    out.insert(out.end(), encoded.view().begin(), encoded.view().end());
}

namespace {

// Writes the highest byte first, so 258 ends in 01 02.
void append_be64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

Bytes encode_response_frame(std::uint8_t status, std::uint64_t request_id,
                            std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(1 + 2 * protocol::VU128_MAX_LEN + payload.size());
    frame.push_back(status);
    append_vu128(frame, request_id);
    append_vu128(frame, payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes encode_namespace_descriptor(std::uint64_t namespace_id, std::uint64_t revision,
                                  const WirePolicy& policy) {
    Bytes out;
    // Two eight-byte integers and the policy byte make 17; the rest is room for the TTL, which is
    // appended only when the policy has one.
    out.reserve(17 + protocol::VU128_MAX_LEN);
    append_be64(out, namespace_id);
    append_be64(out, revision);
    out.push_back(policy.bits);
    if (policy.default_ttl_ms)
        append_vu128(out, *policy.default_ttl_ms);
    return out;
}

}  // namespace quorvelin::testserver
