/*
 * Pins the binary layout of a namespace descriptor and the order in which faults are reported. The
 * layout is a 16-byte header with namespace ID and revision, one policy byte, and a
 * variable-length TTL if the policy has one. The tests build frames with header and with, decode
 * them, and encode the result back to the same bytes. Errors are compared as text, so a changed
 * message fails a test just as a changed check does.
 */
#include "quorvelin/core/namespace/namespace_descriptor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes both numbers most significant byte first, eight bytes each: header(1, 1) is seven zeros
// and a 1, twice.
Bytes header(std::uint64_t id, std::uint64_t revision) {
    Bytes out;
    for (const std::uint64_t v : {id, revision}) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

// Takes its own copy of the bytes, so a shared header such as ok below can be extended again and
// again without changing.
Bytes with(Bytes bytes, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
}

std::string decode_error(const Bytes& bytes) {
    const auto decoded = decode_namespace_descriptor(bytes);
    return decoded ? std::string("ok") : fmt_operation_request_error(decoded.error());
}

TEST(NamespaceDescriptor, WorkedExamples) {
    // The low two bits of the policy byte tell the expiration: 0 for none, 1 for a TTL that
    // follows. Bit 0x08 means EvictionProtected, and 0x04 and 0x10 allow the two overrides, so
    // 0x15 is a TTL, evictable, with both overrides. In the vu128 form, 0xC0 holds five low bits,
    // all zero, and 0x53 0x07 is 0x0753 = 1875 little-endian; 1875 * 32 = 60000.
    const NamespaceDescriptor fixed{
        1,
        1,
        {60000, OverridePolicy::Allowed, EvictionDefault::Evictable, OverridePolicy::Allowed}};
    const Bytes fixed_bytes = with(header(1, 1), {0x15, 0xC0, 0x53, 0x07});
    EXPECT_EQ(encode_namespace_descriptor(fixed), fixed_bytes);
    EXPECT_EQ(decode_namespace_descriptor(fixed_bytes), fixed);

    const NamespaceDescriptor plain{7,
                                    3,
                                    {std::nullopt, OverridePolicy::Allowed,
                                     EvictionDefault::EvictionProtected, OverridePolicy::Allowed}};
    const Bytes plain_bytes = with(header(7, 3), {0x1C});
    EXPECT_EQ(encode_namespace_descriptor(plain), plain_bytes);
    EXPECT_EQ(decode_namespace_descriptor(plain_bytes), plain);

    // The default policy is the byte 0x14.
    EXPECT_EQ(encode_namespace_policy(NamespacePolicy{}), Bytes{0x14});

    // The largest TTL: a 9-byte vu128 and a 26-byte descriptor.
    const NamespaceDescriptor largest{UINT64_MAX,
                                      UINT64_MAX,
                                      {UINT64_MAX, OverridePolicy::Disallowed,
                                       EvictionDefault::Evictable, OverridePolicy::Disallowed}};
    const auto encoded = encode_namespace_descriptor(largest);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, with(header(UINT64_MAX, UINT64_MAX),
                             {0x01, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decode_namespace_descriptor(*encoded), largest);
}

TEST(NamespaceDescriptor, DecoderRefusalsInOrder) {
    const Bytes ok = header(5, 9);
    // Many rows have two faults, and the first one found is reported. Ten zero bytes are too short
    // before the ID counts as zero. 0x21 alone lacks its TTL before its reserved bit matters, but
    // 0x21 0x00 fails on that bit before the zero TTL. 0x20 0x00 0x00 fails on the bit before the
    // surplus length. 0x80 0x00 spells 0 in two bytes, so it is not canonical.
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {
        {{}, "frame is too short: expected at least 16 bytes, got 0"},
        {Bytes(15, 1), "frame is too short: expected at least 16 bytes, got 15"},
        {Bytes(10, 0), "frame is too short: expected at least 16 bytes, got 10"},
        {header(0, 0), "namespace ID must be a positive non-zero u64"},
        {header(1, 0), "namespace revision must be positive"},
        {ok, "namespace policy is missing"},
        {with(ok, {0x00, 0x00}), "frame length does not match header: expected 17 bytes, got 18"},
        {with(ok, {0x01}), "namespace policy is missing"},
        {with(ok, {0x01, 0x80}), "namespace policy is missing"},
        {with(ok, {0x01, 0x80, 0x00}), "namespace default TTL uses a non-canonical vu128 encoding"},
        {with(ok, {0x01, 0xF8}), "namespace default TTL exceeds the supported 64-bit vu128 range"},
        {with(ok, {0x01, 0x00}),
         "namespace policy is invalid: fixed namespace TTL must be positive"},
        {with(ok, {0x21, 0x00}),
         "namespace policy is invalid: namespace policy contains reserved bits"},
        {with(ok, {0x21}), "namespace policy is missing"},
        {with(ok, {0x22}), "namespace policy is invalid: namespace default expiration is reserved"},
        {with(ok, {0xE3}), "namespace policy is invalid: namespace default expiration is reserved"},
        {with(ok, {0x20}), "namespace policy is invalid: namespace policy contains reserved bits"},
        {with(ok, {0x20, 0x00, 0x00}),
         "namespace policy is invalid: namespace policy contains reserved bits"},
        {with(ok, {0x01, 0x05, 0x00}),
         "frame length does not match header: expected 18 bytes, got 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_error(c.bytes), c.text);
    }
}

TEST(NamespaceDescriptor, EveryPolicyByteRoundTrips) {
    // Stops at 0x20, the lowest reserved bit. Codes 2 and 3 are skipped because the decoder
    // refuses them, which leaves 16 policy bytes: two codes with eight settings of the other three
    // bits.
    for (std::uint8_t p = 0; p < 0x20; ++p) {
        SCOPED_TRACE(static_cast<int>(p));
        const std::uint8_t code = p & 0x03;
        if (code > 1)
            continue;
        // Only code 1 carries a TTL. 0xAC holds the low six bits, 44, and 0x04 adds 4 * 64 = 256,
        // which makes 300.
        const Bytes bytes =
            code == 0 ? with(header(3, 4), {p}) : with(header(3, 4), {p, 0xAC, 0x04});
        const auto decoded = decode_namespace_descriptor(bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->policy.default_ttl_milliseconds,
                  code == 1 ? std::optional<std::uint64_t>(300) : std::nullopt);
        EXPECT_EQ(encode_namespace_descriptor(*decoded), bytes);
    }
}

TEST(NamespaceDescriptor, EncoderRefusals) {
    // Starts with three faults and mends one at a time, so each message shows which check comes
    // next: ID, revision, then TTL. The TTL of 0 is a value that is present, not a missing one,
    // and so it is refused.
    NamespaceDescriptor descriptor{
        0, 0, {0, OverridePolicy::Allowed, EvictionDefault::Evictable, OverridePolicy::Allowed}};
    const auto text = [](const NamespaceDescriptor& d) {
        const auto encoded = encode_namespace_descriptor(d);
        return encoded ? std::string("ok") : fmt_operation_request_error(encoded.error());
    };
    EXPECT_EQ(text(descriptor), "namespace ID must be a positive non-zero u64");
    descriptor.namespace_id = 1;
    EXPECT_EQ(text(descriptor), "namespace revision must be positive");
    descriptor.revision = 1;
    EXPECT_EQ(text(descriptor),
              "namespace policy is invalid: fixed namespace TTL must be positive");
    // The smallest TTL that is accepted; with it the last fault is gone.
    descriptor.policy.default_ttl_milliseconds = 1;
    EXPECT_EQ(text(descriptor), "ok");
}

}  // namespace
}  // namespace quorvelin::core
