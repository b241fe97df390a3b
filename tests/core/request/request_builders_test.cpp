/*
 * Tests the path of a request from its builder to the bytes sent. A builder checks its arguments
 * and yields either a RequestRecord, whose slots hold the encoded fields, or an
 * OperationRequestError; encode_operation_request then consumes the record together with a request
 * ID and returns a frame made of chunks. Expected frames are written out byte by byte, and
 * refusals are provoked with arguments that break one or several rules. Later tests fill records
 * by hand to reach states the builders don't produce, and check whether prepare_request_frame
 * encodes at once or hands back the caller's record.
 */
#include "quorvelin/core/request/request_builders.hpp"

#include <gtest/gtest.h>

#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ore = operation_request_errors;
namespace pe = protocol::protocol_errors;

// Dereferences without a check, so callers must pass bytes that form a valid item ID. An empty ID
// is valid and is used as such below.
protocol::WireItemId item(const Bytes& bytes) {
    return *protocol::wire_item_id_from_bytes(bytes);
}

// Takes the record by value because encoding consumes it. The checks are EXPECT with an explicit
// return, since gtest's fatal ASSERT macros can't be used in a function that returns a value.
// After a failure the empty result also fails the caller's comparison.
Bytes encode(RequestResult record, std::uint64_t request_id) {
    EXPECT_TRUE(record) << (record ? "" : fmt_operation_request_error(record.error()));
    if (!record)
        return {};
    auto frame = encode_operation_request(std::move(*record), request_id);
    EXPECT_TRUE(frame) << (frame ? "" : fmt_client_error(frame.error()));
    if (!frame)
        return {};
    return protocol::outgoing_frame_bytes(*frame);
}

// Encodes as policy byte 0x01 followed by the TTL. A TTL of 0 is let through here on purpose,
// since the refusal tests need such a policy.
NamespacePolicy fixed_ttl_policy(std::uint64_t ttl) {
    return {.default_ttl_milliseconds = ttl,
            .expiration_override = OverridePolicy::Disallowed,
            .default_eviction = EvictionDefault::Evictable,
            .eviction_override = OverridePolicy::Disallowed};
}

TEST(RequestBuilders, ExampleFrames) {
    // A frame starts with the opcode and then the request ID as a vu128 integer. The ping builder
    // returns a bare record, which converts to the RequestResult that `encode` takes.
    EXPECT_EQ(encode(build_ping_request(), 1), (Bytes{0x01, 0x01}));
    // 300 needs two bytes: the low six bits, 44, go into 0x80 | 0x2C = 0xAC, and the rest, 300 >>
    // 6 = 4, follows as 0x04.
    EXPECT_EQ(encode(build_ping_request(), 300), (Bytes{0x01, 0xAC, 0x04}));
    // The namespace ID is fixed at eight bytes, big-endian, unlike the variable-length request ID.
    // The item ID follows with its length, 2, in front.
    EXPECT_EQ(encode(build_get_request(1, item({0x61, 0x62})), 7),
              (Bytes{0x02, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0x61, 0x62}));
    // An empty item ID still writes its length byte, 0x00.
    EXPECT_EQ(encode(build_delete_request(1, item({})), 4),
              (Bytes{0x04, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}));

    const SetOptions options{.ttl_milliseconds = 1000,
                             .condition = SetCondition::IfAbsent,
                             .expiration_mode = ExpirationMode::ExplicitTtl,
                             .eviction_mode = EvictionMode::Inherit};
    // The TTL of 1000 is written as 0xA8 0x0F (40 + 15 * 64) and stands before the item ID 0x6B
    // and the value 0x76, which close the frame.
    EXPECT_EQ(
        encode(build_set_request(1, item({0x6B}), options, Bytes{0x76}), 2),
        (Bytes{0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0x09, 0x01, 0x01, 0xA8, 0x0F, 0x6B, 0x76}));

    EXPECT_EQ(encode(build_experimental_stats_request(2), 1),
              (Bytes{0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(encode(build_experimental_sync_request(2), 1),
              (Bytes{0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 2}));

    // The byte after the request ID is 0x00 without create and 0x01 with it. Without create the
    // frame ends at the name, and no policy byte follows.
    EXPECT_EQ(encode(build_namespace_open_request(Bytes{'n', 's'}, false, std::nullopt), 1),
              (Bytes{0x07, 0x01, 0x00, 0x02, 'n', 's'}));
    // 60000 takes the three-byte vu128 form: its low five bits are 0, giving 0xC0, and 60000 >> 5
    // = 1875 = 0x0753 follows with the low byte first, as 0x53 0x07.
    EXPECT_EQ(
        encode(build_namespace_open_request(Bytes{'n', 's'}, true, fixed_ttl_policy(60000)), 1),
        (Bytes{0x07, 0x01, 0x01, 0x02, 'n', 's', 0x01, 0xC0, 0x53, 0x07}));
    // A policy without a fixed TTL is a single byte, with nothing after it.
    EXPECT_EQ(encode(build_namespace_open_request(Bytes{'n'}, true, NamespacePolicy{}), 1),
              (Bytes{0x07, 0x01, 0x01, 0x01, 'n', 0x14}));

    const NamespacePolicy protected_policy{.default_ttl_milliseconds = std::nullopt,
                                           .expiration_override = OverridePolicy::Allowed,
                                           .default_eviction = EvictionDefault::EvictionProtected,
                                           .eviction_override = OverridePolicy::Disallowed};
    // Namespace ID 5 and revision 2 are both eight-byte big-endian fields, and the policy byte
    // ends the frame because there is no TTL.
    EXPECT_EQ(encode(build_namespace_update_policy_request(5, 2, protected_policy), 6),
              (Bytes{0x08, 0x06, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0x0C}));
    EXPECT_EQ(
        encode(build_namespace_update_policy_request(5, 2, fixed_ttl_policy(300)), 6),
        (Bytes{0x08, 0x06, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0xAC, 0x04}));

    // Unlike the other namespace-scoped requests here, a namespace delete has a 0x00 byte between
    // the request ID and the namespace ID.
    const auto deleted = encode(build_namespace_delete_request(5, 2), 8);
    EXPECT_EQ(deleted, (Bytes{0x09, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2}));
    // Taking off the opcode and the one-byte request ID leaves 1 + 8 + 8 = 17 bytes.
    EXPECT_EQ(deleted.size() - 2, 17u);
}

TEST(RequestBuilders, RefusalsInTheirOrder) {
    // Breaks two rules at once: 256 bytes is one over the limit of 255, and 0xFF never occurs in
    // UTF-8.
    const Bytes not_utf8_256(256, 0xFF);
    const SetOptions explicit_zero{.ttl_milliseconds = 0,
                                   .expiration_mode = ExpirationMode::ExplicitTtl};
    // Leaves the expiration mode at its default, which doesn't accept a TTL of its own.
    const SetOptions inherit_with_ttl{.ttl_milliseconds = 5};
    const SetOptions no_expiry_with_ttl{.ttl_milliseconds = 5,
                                        .expiration_mode = ExpirationMode::NoExpiry};
    const SetOptions explicit_without_ttl{.ttl_milliseconds = std::nullopt,
                                          .expiration_mode = ExpirationMode::ExplicitTtl};
    struct Case {
        const char* name;
        RequestResult result;
        OperationRequestError expected;
        const char* text;
    };
    // Many rows break more than one rule, so the reported error fixes the order of the checks. For
    // SET the value size (one byte over 67108864) comes before the namespace ID, and that before
    // the TTL. For OPEN the name's length comes before its encoding, and both before the missing
    // policy. For UPDATE the order is namespace ID, revision, policy. 0xC0 0x80 is an overlong
    // form of NUL, which UTF-8 forbids.
    Case cases[] = {
        {"GET namespace 0", build_get_request(0, item({1})), ore::InvalidNamespaceId{},
         "namespace ID must be a positive non-zero u64"},
        {"DELETE namespace 0", build_delete_request(0, item({1})), ore::InvalidNamespaceId{},
         "namespace ID must be a positive non-zero u64"},
        {"STATS namespace 0", build_experimental_stats_request(0), ore::InvalidNamespaceId{},
         "namespace ID must be a positive non-zero u64"},
        {"SYNC namespace 0", build_experimental_sync_request(0), ore::InvalidNamespaceId{},
         "namespace ID must be a positive non-zero u64"},
        {"SET value size first", build_set_request(0, item({}), {}, Bytes(67108865)),
         protocol::ProtocolError(pe::ValueTooLarge{67108865, 67108864}),
         "value is too large: 67108865 bytes exceeds 67108864"},
        {"SET namespace 0", build_set_request(0, item({}), explicit_zero, {}),
         ore::InvalidNamespaceId{}, "namespace ID must be a positive non-zero u64"},
        {"SET zero ttl", build_set_request(1, item({}), explicit_zero, {}), ore::ZeroTtl{},
         "SET TTL must be greater than zero milliseconds"},
        {"SET inherit with ttl", build_set_request(1, item({}), inherit_with_ttl, {}),
         ore::TtlNotAllowed{}, "SET TTL is not allowed by this expiration mode"},
        {"SET no_expiry with ttl", build_set_request(1, item({}), no_expiry_with_ttl, {}),
         ore::TtlNotAllowed{}, "SET TTL is not allowed by this expiration mode"},
        {"SET explicit without ttl", build_set_request(1, item({}), explicit_without_ttl, {}),
         ore::TtlRequired{}, "SET TTL is required by ExplicitTtl"},
        {"OPEN length before UTF-8", build_namespace_open_request(not_utf8_256, true, {}),
         ore::InvalidNamespaceName{ore::NAME_TOO_LONG},
         "namespace name is invalid: namespace name exceeds 255 octets"},
        {"OPEN not UTF-8", build_namespace_open_request(Bytes{0xC0, 0x80}, true, {}),
         ore::InvalidNamespaceName{ore::NAME_NOT_UTF8},
         "namespace name is invalid: namespace name is not UTF-8"},
        {"OPEN create without policy", build_namespace_open_request(Bytes{'a'}, true, {}),
         ore::MissingNamespacePolicy{}, "namespace policy is missing"},
        {"OPEN zero fixed ttl", build_namespace_open_request(Bytes{'a'}, true, fixed_ttl_policy(0)),
         ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE},
         "namespace policy is invalid: fixed namespace TTL must be positive"},
        {"OPEN policy without create",
         build_namespace_open_request(Bytes{'a'}, false, NamespacePolicy{}),
         ore::NamespacePolicyNotAllowed{}, "namespace policy is not allowed"},
        {"UPDATE namespace 0", build_namespace_update_policy_request(0, 0, fixed_ttl_policy(0)),
         ore::InvalidNamespaceId{}, "namespace ID must be a positive non-zero u64"},
        {"UPDATE revision 0", build_namespace_update_policy_request(1, 0, fixed_ttl_policy(0)),
         ore::InvalidNamespaceRevision{}, "namespace revision must be positive"},
        {"UPDATE zero fixed ttl", build_namespace_update_policy_request(1, 1, fixed_ttl_policy(0)),
         ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE},
         "namespace policy is invalid: fixed namespace TTL must be positive"},
        {"DELETE namespace 0 and revision 0", build_namespace_delete_request(0, 0),
         ore::InvalidNamespaceId{}, "namespace ID must be a positive non-zero u64"},
        {"DELETE revision 0", build_namespace_delete_request(1, 0), ore::InvalidNamespaceRevision{},
         "namespace revision must be positive"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops at a record that was built after all, since error() may only be read from a failed
        // result.
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.expected);
        EXPECT_EQ(fmt_operation_request_error(c.result.error()), c.text);
    }
}

TEST(RequestBuilders, SlotsAndTraits) {
    // 255 bytes is the longest name accepted, the counterpart of the 256 refused above.
    const auto open_plain = build_namespace_open_request(Bytes(255, 'a'), false, std::nullopt);
    ASSERT_TRUE(open_plain);
    // The traits depend on `create`: both flags are false here and true for the creating form
    // below, while opcode and operation stay the same.
    EXPECT_EQ(open_plain->traits(), (OperationTraits{false, false, 7, Operation::NamespaceOpen}));
    // Without create only slots 0 and 1 are filled; the other six must be empty, not hold empty
    // segments.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(open_plain->slot(i).has_value(), i < 2) << i;

    const auto open_create = build_namespace_open_request(Bytes{'a'}, true, NamespacePolicy{});
    ASSERT_TRUE(open_create);
    EXPECT_EQ(open_create->traits(), (OperationTraits{true, true, 7, Operation::NamespaceOpen}));
    // No fixed TTL: slot 4 stays empty, and slot 2 (the policy as a whole) always does.
    EXPECT_FALSE(open_create->slot(2));
    EXPECT_FALSE(open_create->slot(4));
    // A filled slot can come after empty ones, so code that walks the slots can't stop at the
    // first gap.
    EXPECT_TRUE(open_create->slot(7));

    const SetOptions inherit{};
    struct Case {
        RequestResult record;
        OperationTraits traits;
    };
    // Sync is the one row where the two flags differ. The SET row has to stay second, because
    // cases[1] is read again after the loop.
    Case cases[] = {
        {build_get_request(1, item({})), {false, false, 2, Operation::Get}},
        {build_set_request(1, item({}), inherit, {}), {true, true, 3, Operation::Set}},
        {build_delete_request(1, item({})), {true, true, 4, Operation::Delete}},
        {build_experimental_stats_request(1), {false, false, 5, Operation::ExperimentalStats}},
        {build_experimental_sync_request(1), {false, true, 6, Operation::ExperimentalSync}},
        {build_namespace_update_policy_request(1, 1, {}),
         {true, true, 8, Operation::NamespaceUpdatePolicy}},
        {build_namespace_delete_request(1, 1), {true, true, 9, Operation::NamespaceDelete}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.record);
        EXPECT_EQ(c.record->traits(), c.traits);
    }
    EXPECT_EQ(build_ping_request().traits(), (OperationTraits{false, false, 1, Operation::Ping}));
    // SET without a TTL leaves slot 6 empty.
    EXPECT_FALSE(cases[1].record->slot(6));
}

TEST(RequestBuilders, LargeContentsAreCarriedWithoutCopying) {
    Bytes value(100000, 0x42);
    // Moving a vector hands over its buffer, so this address stays valid and must turn up
    // unchanged in the frame. A copy made in the builder or the encoder would give a different
    // one.
    const auto* value_address = value.data();
    auto set = build_set_request(1, item({1, 2}), SetOptions{}, std::move(value));
    ASSERT_TRUE(set);
    auto frame = encode_operation_request(std::move(*set), 9);
    ASSERT_TRUE(frame);
    // Chunk 0 holds everything before the value, the two-byte item ID included; chunk 1 is the
    // value itself.
    ASSERT_EQ(frame->chunk_count(), 2u);
    EXPECT_EQ(frame->chunk(1).data(), value_address);
    EXPECT_EQ(frame->chunk(1).size(), 100000u);
    EXPECT_TRUE(frame->header_is_inline());

    Bytes name(255, 'n');
    const auto* name_address = name.data();
    auto open = build_namespace_open_request(std::move(name), true, fixed_ttl_policy(1));
    ASSERT_TRUE(open);
    auto open_frame = encode_operation_request(std::move(*open), 1);
    ASSERT_TRUE(open_frame);
    EXPECT_EQ(open_frame->chunk(1).data(), name_address);
    // The policy byte and TTL after the name travel as one small trailing segment.
    ASSERT_EQ(open_frame->chunk_count(), 3u);
    // The second 0x01 is the TTL of 1, small enough for a single vu128 byte.
    EXPECT_EQ(Bytes(open_frame->chunk(2).begin(), open_frame->chunk(2).end()), (Bytes{0x01, 0x01}));
}

TEST(RequestRecord, AssignmentOutsideTheLayoutOrTwiceIsAnInternalFault) {
    // This layout has a single field, slot 0, eight bytes wide. Slot 1 is therefore already
    // outside it.
    RequestRecord record(operation_traits::EXPERIMENTAL_STATS);
    record.assign(0, protocol::Segment::from_slice(Bytes(8)));
    EXPECT_THROW(record.assign(1, protocol::Segment()), InternalFault);
    EXPECT_THROW(record.assign(0, protocol::Segment::from_slice(Bytes(8))), InternalFault);
    // Caught by hand because EXPECT_THROW gives no access to the exception's text.
    try {
        record.assign(0, protocol::Segment());
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "generated request field index is assigned only once");
    }
}

TEST(EncodeOperationRequest, SlotsBeyondTheLayoutAreRefused) {
    RequestRecord record(operation_traits::EXPERIMENTAL_STATS);
    record.assign(0, protocol::Segment::from_slice(Bytes(8)));
    // Writing through slots() goes around the checks in `assign`, so the encoder has to find the
    // stray slot itself. It reports it as an error result and doesn't throw.
    record.slots()[1] = protocol::Segment::from_slice(Bytes{1});
    const auto frame = encode_operation_request(std::move(record), 1);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(),
              ClientError(client_errors::Protocol{
                  "invalid operation field sequence: request field index exceeds the generated "
                  "layout"}));

    RequestRecord bad_width(operation_traits::EXPERIMENTAL_SYNC);
    // `assign` takes a segment of seven bytes without complaint; the width of eight is enforced
    // only when the record is encoded.
    bad_width.assign(0, protocol::Segment::from_slice(Bytes(7)));
    const auto refused = encode_operation_request(std::move(bad_width), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_client_error(refused.error()),
              "protocol failed: invalid operation field sequence: fixed request field has the "
              "wrong width");
}

TEST(PrepareRequestFrame, SharedOnceOrOwnedForEachAttempt) {
    auto encoded = *build_get_request(1, item({7}));
    // With true the record is encoded right away, so the request ID 300 is already in the bytes as
    // 0xAC 0x04.
    auto shared = prepare_request_frame(encoded, true, 300);
    ASSERT_TRUE(shared);
    const auto* frame = std::get_if<protocol::OutgoingFrame>(&*shared);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(protocol::outgoing_frame_bytes(*frame),
              (Bytes{0x02, 0xAC, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x07}));

    auto kept = *build_get_request(1, item({7}));
    auto owned = prepare_request_frame(kept, false, 300);
    ASSERT_TRUE(owned);
    // std::get_if returns null for the wrong alternative. The alternative held here is itself a
    // pointer, hence the pointer to a pointer.
    auto* const* record = std::get_if<RequestRecord*>(&*owned);
    ASSERT_NE(record, nullptr);
    // The result points at the caller's own record and is no copy, so `kept` must outlive it.
    EXPECT_EQ(*record, &kept);
    EXPECT_EQ((*record)->traits(), operation_traits::GET);

    // Slot 0 was never assigned. Because true encodes at once, the fault already surfaces in this
    // call.
    RequestRecord broken(operation_traits::EXPERIMENTAL_SYNC);
    const auto failed = prepare_request_frame(broken, true, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ClientErrorKind::Protocol);
}

}  // namespace
}  // namespace quorvelin::core
