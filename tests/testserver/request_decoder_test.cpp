/*
 * Pins the request byte layouts by feeding hand-written frames to decode_request, which has three
 * outcomes: a decoded request with its length, an empty optional when more bytes are needed, or an
 * error with a status, a reason and, if it could be read, the request ID. Good frames go through
 * decode_whole, which also tries the prefixes of each frame and a byte following it. Bad frames
 * sit in a table and are compared with the exact error. The frames are spelled out rather than
 * encoded by a helper, so a matching mistake in an encoder cannot hide a decoder change.
 */
#include "quorvelin/testserver/request_decoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::testserver {
namespace {

using B = Bytes;

B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Namespace ID 1 as it travels: eight bytes, big-endian, unlike the variable-length request IDs
// and lengths.
const B kNs1 = {0, 0, 0, 0, 0, 0, 0, 1};

// Decodes one complete frame and returns its request. The checks on the way are what a streaming
// reader relies on: a cut frame is never an error and never a request, even at zero bytes, and the
// reported length tells how much to consume before the next frame. It uses EXPECT because the
// ASSERT macros need a function returning void.
Request decode_whole(const B& frame) {
    const auto decoded = decode_request(frame);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().reason);
    EXPECT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->length, frame.size());
    // Every proper prefix asks for more bytes.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        const auto partial = decode_request(std::span(frame).first(n));
        EXPECT_TRUE(partial.has_value() && !partial->has_value()) << "prefix " << n;
    }
    // Bytes after the frame belong to the next one.
    B longer = frame;
    longer.push_back(0x01);
    EXPECT_EQ((*decode_request(longer))->length, frame.size());
    return (*decoded)->request;
}

TEST(RequestDecoder, ReadsEveryOperationFromItsByteLayout) {
    // PING with request ID 300 and with request ID 0.
    EXPECT_EQ(decode_whole({0x01, 0xAC, 0x04}).request_id, 300u);
    EXPECT_EQ(decode_whole({0x01, 0x00}).request_id, 0u);

    // After the opcode and request ID come the eight namespace bytes, the item ID's length and the
    // item ID itself.
    const auto get = decode_whole({0x02, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0x61, 0x62});
    EXPECT_EQ(get.opcode, Opcode::Get);
    EXPECT_EQ(get.request_id, 7u);
    EXPECT_EQ(std::get<requests::Get>(get.body).namespace_id, 1u);
    EXPECT_EQ(std::get<requests::Get>(get.body).item_id, (B{0x61, 0x62}));

    const auto del = decode_whole(cat({{0x04, 0x01}, kNs1, {0x00}}));
    EXPECT_TRUE(std::get<requests::Delete>(del.body).item_id.empty());

    // if_absent, explicit_ttl 1000 ms, eviction inherit, item 6B, value 76.
    const auto set =
        decode_whole(cat({{0x03, 0x02}, kNs1, {0x09, 0x01, 0x01, 0xA8, 0x0F, 0x6B, 0x76}}));
    // Flags 0x09 hold condition 1 in bits 0-1, expiration 2 in bits 2-3 and eviction 0 in bits
    // 4-5. Both lengths come before the TTL, and 0xA8 0x0F is 40 + 15 * 64 = 1000.
    const auto& s = std::get<requests::Set>(set.body);
    EXPECT_EQ(s.condition, SetCondition::IfAbsent);
    EXPECT_EQ(s.expiration, ExpirationMode::ExplicitTtl);
    EXPECT_EQ(s.eviction, EvictionMode::Inherit);
    EXPECT_EQ(s.ttl_ms, 1000u);
    EXPECT_EQ(s.item_id, B{0x6B});
    EXPECT_EQ(s.value, B{0x76});

    // if_present, no_expiry, eviction_protected: no TTL field.
    const auto set2 = decode_whole(cat({{0x03, 0x03}, kNs1, {0x26, 0x00, 0x02, 0xAA, 0xBB}}));
    // Flags 0x26 are condition 2, expiration 1 and eviction 2. The item ID is empty here, so the
    // value follows the two lengths directly.
    const auto& s2 = std::get<requests::Set>(set2.body);
    EXPECT_EQ(s2.condition, SetCondition::IfPresent);
    EXPECT_EQ(s2.expiration, ExpirationMode::NoExpiry);
    EXPECT_EQ(s2.eviction, EvictionMode::EvictionProtected);
    EXPECT_FALSE(s2.ttl_ms);
    EXPECT_EQ(s2.value, (B{0xAA, 0xBB}));

    EXPECT_EQ(std::get<requests::ExperimentalStats>(decode_whole(cat({{0x05, 0x01}, kNs1})).body)
                  .namespace_id,
              1u);
    EXPECT_EQ(std::get<requests::ExperimentalSync>(decode_whole(cat({{0x06, 0x01}, kNs1})).body)
                  .namespace_id,
              1u);

    // The default open of the empty name: create, policy 0x14.
    const auto open =
        std::get<requests::NamespaceOpen>(decode_whole({0x07, 0x05, 0x01, 0x00, 0x14}).body);
    EXPECT_TRUE(open.create_if_missing);
    EXPECT_TRUE(open.name.empty());
    EXPECT_EQ(open.policy, (WirePolicy{0x14, std::nullopt}));
    // Fixed TTL of 60000 ms.
    const auto fixed = std::get<requests::NamespaceOpen>(
        decode_whole({0x07, 0x05, 0x01, 0x01, 'a', 0x01, 0xC0, 0x53, 0x07}).body);
    // In 0xC0 0x53 0x07 the first byte gives five low bits, all zero, and the others give 0x0753 =
    // 1875, so the TTL is 1875 * 32 = 60000.
    EXPECT_EQ(fixed.policy, (WirePolicy{0x01, 60000}));
    const auto plain =
        std::get<requests::NamespaceOpen>(decode_whole({0x07, 0x05, 0x00, 0x01, 'a'}).body);
    // Without the create flag the frame ends after the name, so a policy byte there would belong
    // to the next frame.
    EXPECT_FALSE(plain.create_if_missing);
    EXPECT_FALSE(plain.policy);

    const B revision3 = {0, 0, 0, 0, 0, 0, 0, 3};
    const auto update = std::get<requests::NamespaceUpdatePolicy>(
        decode_whole(cat({{0x08, 0x01}, kNs1, revision3, {0x1C}})).body);
    // Expected revisions use the same eight big-endian bytes as namespace IDs.
    EXPECT_EQ(update.expected_revision, 3u);
    EXPECT_EQ(update.policy, (WirePolicy{0x1C, std::nullopt}));

    const auto ns_delete = std::get<requests::NamespaceDelete>(
        decode_whole(cat({{0x09, 0x01, 0x00}, kNs1, revision3})).body);
    EXPECT_EQ(ns_delete.namespace_id, 1u);
    EXPECT_EQ(ns_delete.expected_revision, 3u);
}

TEST(RequestDecoder, RefusesMalformedFrames) {
    struct Case {
        const char* name;
        B frame;
        std::uint8_t status;
        // Empty when the request ID itself could not be read. Later errors carry the ID, so that a
        // reply can name its request.
        std::optional<std::uint64_t> request_id;
        std::string reason;
    };
    // One byte over the 32 that an item ID may have.
    const B item33(33, 0x41);
    // Several frames stop right after the offending field, so the decoder has to refuse them there
    // and not ask for more. 0xF8 is refused before its remaining bytes arrive, and 0xE1 0x00 0x00
    // 0x40 announces 1 + 0x400000 * 16 = 67108865 bytes, one over the limit. An unknown opcode is
    // reported only after the request ID has been read, which is why those rows expect 5.
    const std::vector<Case> cases = {
        {"non-canonical request ID",
         {0x01, 0x80, 0x00},
         0x80,
         std::nullopt,
         "request ID uses a non-canonical vu128 encoding"},
        {"request ID out of range",
         {0x01, 0xF8},
         0x80,
         std::nullopt,
         "request ID exceeds the supported 64-bit vu128 range"},
        {"unknown opcode", {0x0A, 0x05}, 0x81, 5, "unknown opcode 0x0a"},
        {"opcode zero", {0x00, 0x05}, 0x81, 5, "unknown opcode 0x00"},
        {"item ID too long", cat({{0x02, 0x01}, kNs1, {33}, item33}), 0x80, 1,
         "item ID has 33 bytes; maximum is 32"},
        {"SET reserved flag bits", cat({{0x03, 0x01}, kNs1, {0x40, 0x00, 0x00}}), 0x80, 1,
         "SET flags contain reserved bits"},
        {"SET condition 3", cat({{0x03, 0x01}, kNs1, {0x03, 0x00, 0x00}}), 0x80, 1,
         "SET condition bits are invalid"},
        {"SET zero TTL", cat({{0x03, 0x01}, kNs1, {0x08, 0x00, 0x00, 0x00}}), 0x80, 1,
         "SET TTL must be greater than zero milliseconds"},
        {"SET value over 64 MiB", cat({{0x03, 0x01}, kNs1, {0x00, 0x00, 0xE1, 0x00, 0x00, 0x40}}),
         0x82, 1, "value is too large: 67108865 bytes exceeds 67108864"},
        {"SET non-canonical value length", cat({{0x03, 0x01}, kNs1, {0x00, 0x00, 0x81, 0x00}}),
         0x80, 1, "SET value length uses a non-canonical vu128 encoding"},
        {"open reserved flag bits",
         {0x07, 0x01, 0x02, 0x00},
         0x80,
         1,
         "NAMESPACE_OPEN flags contain reserved bits"},
        {"policy reserved bits",
         {0x07, 0x01, 0x01, 0x00, 0x20},
         0x80,
         1,
         "namespace policy contains reserved bits"},
        {"policy reserved expiration",
         {0x07, 0x01, 0x01, 0x00, 0x02},
         0x80,
         1,
         "namespace default expiration is reserved"},
        {"policy zero TTL",
         {0x07, 0x01, 0x01, 0x00, 0x01, 0x00},
         0x80,
         1,
         "fixed namespace TTL must be positive"},
        {"delete constant", cat({{0x09, 0x01, 0x01}, kNs1, kNs1}), 0x80, 1,
         "NAMESPACE_DELETE must start with the byte 0x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_request(c.frame);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().status, c.status);
        EXPECT_EQ(decoded.error().request_id, c.request_id);
        EXPECT_EQ(decoded.error().reason, c.reason);
    }
}

}  // namespace
}  // namespace quorvelin::testserver
