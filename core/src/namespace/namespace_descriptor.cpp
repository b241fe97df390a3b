/*
 * Converts namespace descriptors and policies to and from bytes. A descriptor is an eight-byte
 * namespace ID and an eight-byte revision, both big-endian, then a policy byte and, for a fixed
 * default TTL, a vu128 number of milliseconds. Decoding demands an exact total length and refuses
 * reserved bits, and both directions refuse a zero ID, a zero revision and a zero TTL. Changes to
 * the layout must be made on both sides together.
 */
#include "quorvelin/core/namespace/namespace_descriptor.hpp"

#include <algorithm>

#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::core {

namespace {

namespace ore = operation_request_errors;
namespace pe = protocol::protocol_errors;

// Shifts earlier bytes upwards as each new one arrives, so six zero bytes followed by 1 and 2 give
// 258.
std::uint64_t read_be64(std::span<const std::uint8_t, 8> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

// The caller must provide eight writable bytes at out.
void write_be64(std::uint8_t* out, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

// Reads only the three flags and takes the TTL as given. It cannot fail, so the caller must
// already have checked the expiration and reserved bits, as decode_namespace_descriptor does.
NamespacePolicy namespace_policy_from_byte(std::uint8_t p, std::optional<std::uint64_t> ttl) {
    return NamespacePolicy{
        .default_ttl_milliseconds = ttl,
        .expiration_override = (p & POLICY_EXPIRATION_OVERRIDE_ALLOWED) != 0
                                   ? OverridePolicy::Allowed
                                   : OverridePolicy::Disallowed,
        .default_eviction = (p & POLICY_EVICTION_PROTECTED) != 0
                                ? EvictionDefault::EvictionProtected
                                : EvictionDefault::Evictable,
        .eviction_override = (p & POLICY_EVICTION_OVERRIDE_ALLOWED) != 0
                                 ? OverridePolicy::Allowed
                                 : OverridePolicy::Disallowed,
    };
}

std::expected<NamespaceDescriptor, OperationRequestError> decode_namespace_descriptor(
    std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    // Guards the fixed-offset reads of the ID and revision just below.
    if (n < NAMESPACE_DESCRIPTOR_FIXED_BYTES) {
        return std::unexpected(protocol::ProtocolError(pe::FrameTooShort{16, n}));
    }
    const std::uint64_t namespace_id = read_be64(bytes.first<8>());
    const std::uint64_t revision = read_be64(bytes.subspan<8, 8>());
    if (namespace_id == 0)
        return std::unexpected(ore::InvalidNamespaceId{});
    if (revision == 0)
        return std::unexpected(ore::InvalidNamespaceRevision{});
    // Sixteen bytes hold an ID and revision but no policy byte, so this must come before bytes[16]
    // is read.
    if (n == NAMESPACE_DESCRIPTOR_FIXED_BYTES)
        return std::unexpected(ore::MissingNamespacePolicy{});

    const std::uint8_t p = bytes[16];
    std::optional<std::uint64_t> ttl;
    // The low two bits say how expiration is stored: 0 means no default TTL, 1 means a TTL
    // follows, and 2 and 3 are refused. A policy byte of 0x05 therefore has a TTL and one further
    // bit set.
    switch (p & 0x03) {
        case 0:
            // Only the low five bits may be set, so 0x1F passes and 0x20 is refused instead of
            // having its unknown bit silently dropped.
            if (p > 0x1F)
                return std::unexpected(ore::InvalidNamespacePolicy{POLICY_RESERVED_BITS});
            if (n != 17)
                return std::unexpected(protocol::ProtocolError(pe::FrameLength{17, n}));
            break;
        case 1: {
            const auto decoded =
                protocol::decode_vu128(bytes.subspan(17), NAMESPACE_DEFAULT_TTL_CONTEXT);
            if (!decoded)
                return std::unexpected(decoded.error());
            // The decoder can succeed without yielding a value, which is separate from its error
            // and is reported as a missing policy.
            if (!decoded->has_value())
                return std::unexpected(ore::MissingNamespacePolicy{});
            // The reserved bits are tested after the TTL is decoded here, so input wrong in both
            // ways reports the TTL error.
            if (p > 0x1F)
                return std::unexpected(ore::InvalidNamespacePolicy{POLICY_RESERVED_BITS});
            if ((*decoded)->value == 0) {
                return std::unexpected(ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE});
            }
            // The TTL must end exactly where the input does. One that takes 3 bytes needs 20 in
            // total, and a 21st byte is refused.
            const std::uint64_t expected = 17 + (*decoded)->length;
            if (expected != n) {
                return std::unexpected(protocol::ProtocolError(pe::FrameLength{expected, n}));
            }
            ttl = (*decoded)->value;
            break;
        }
        default:
            return std::unexpected(ore::InvalidNamespacePolicy{POLICY_RESERVED_EXPIRATION});
    }
    return NamespaceDescriptor{namespace_id, revision, namespace_policy_from_byte(p, ttl)};
}

std::expected<std::vector<std::uint8_t>, OperationRequestError> encode_namespace_policy(
    const NamespacePolicy& policy) {
    // Comparing an optional with 0 is true only when it holds 0, so a policy without a TTL passes.
    if (policy.default_ttl_milliseconds == 0) {
        return std::unexpected(ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE});
    }
    std::vector<std::uint8_t> out;
    out.reserve(1 + protocol::VU128_MAX_LEN);
    std::uint8_t p = policy.default_ttl_milliseconds ? POLICY_FIXED_TTL : 0;
    if (policy.expiration_override == OverridePolicy::Allowed)
        p |= POLICY_EXPIRATION_OVERRIDE_ALLOWED;
    if (policy.default_eviction == EvictionDefault::EvictionProtected)
        p |= POLICY_EVICTION_PROTECTED;
    if (policy.eviction_override == OverridePolicy::Allowed)
        p |= POLICY_EVICTION_OVERRIDE_ALLOWED;
    out.push_back(p);
    // Without a TTL the policy is the single byte already pushed, which is the form the decoder
    // expects when the low two bits are 0.
    if (policy.default_ttl_milliseconds) {
        const auto ttl = protocol::encode_vu128(*policy.default_ttl_milliseconds);
        out.insert(out.end(), ttl.view().begin(), ttl.view().end());
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, OperationRequestError> encode_namespace_descriptor(
    const NamespaceDescriptor& descriptor) {
    if (descriptor.namespace_id == 0)
        return std::unexpected(ore::InvalidNamespaceId{});
    if (descriptor.revision == 0)
        return std::unexpected(ore::InvalidNamespaceRevision{});
    auto policy = encode_namespace_policy(descriptor.policy);
    if (!policy)
        return std::unexpected(std::move(policy.error()));
    // The buffer gets its full size first because the writes below go to fixed offsets: ID at 0,
    // revision at 8, policy after the fixed part. With no TTL the result is 17 bytes, the length
    // the decoder requires.
    std::vector<std::uint8_t> out(NAMESPACE_DESCRIPTOR_FIXED_BYTES + policy->size());
    write_be64(out.data(), descriptor.namespace_id);
    write_be64(out.data() + 8, descriptor.revision);
    std::ranges::copy(*policy, out.begin() + NAMESPACE_DESCRIPTOR_FIXED_BYTES);
    return out;
}

}  // namespace quorvelin::core
