// The argument checks shared by the execute calls: every refusal with its exact text, the
// order in which the checks run, and the SET options the accepted forms become.
#include "quorvelin/native/exports/request_inputs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/canonical_key.hpp"
#include "quorvelin/native/jobs/input_room.hpp"

namespace quorvelin::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::EvictionMode;
using core::ExpirationMode;
using core::SetCondition;
using core::SetOptions;

// Flattens a failure result into its three codes and its data read as text, so a single comparison
// checks the whole answer. The structured field tests use it because copy_structured_field refuses
// with a NativeResult, where the other checks here refuse with a plain string.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string> triple_and_text(
    const NativeResult& result) {
    return {result.status, result.kind, result.error_category,
            std::string(result.data.begin(), result.data.end())};
}

constexpr std::uint32_t kReconnect = QUORVELIN_OPERATION_RECONNECT;

TEST(RequestInputs, AcceptedCodesAreOneToNineSixteenToTwentyOneAndReconnect) {
    // Walking past both ranges also pins the gaps: 0, 10 to 15 and 22 to 39 must be refused. A new
    // operation code below 40 makes this loop fail until its range is added here.
    for (std::uint32_t code = 0; code < 40; ++code) {
        const bool expected = (code >= 1 && code <= 9) || (code >= 16 && code <= 21);
        EXPECT_EQ(operation_code_accepted(code), expected) << code;
    }
    EXPECT_TRUE(operation_code_accepted(kReconnect));
    // Large codes other than kReconnect stay refused, so reconnect has to be accepted as one exact
    // value and not as part of a wide range.
    EXPECT_FALSE(operation_code_accepted(0xFFFFFF00));
    EXPECT_FALSE(operation_code_accepted(0xFFFFFFFF));
    EXPECT_EQ(unsupported_operation_text(10), "unsupported operation 10");
}

// One call of validate_operation_inputs, which sees only the lengths of key and value, never their
// bytes. An empty refusal means the call must be accepted.
struct InputCase {
    std::uint32_t operation;
    bool raw;
    std::size_t key_length;
    std::size_t value_length;
    std::optional<std::string> refusal;
};

TEST(RequestInputs, OperationInputsAreCheckedItemIdThenValueThenKey) {
    const std::string item_id_33 = "item_id must contain at most 32 bytes, got 33";
    const std::string no_value = "operation does not accept a value";
    const std::string no_key = "operation does not accept an application key";
    // Rows that break two rules at once pin the order of the checks, since only the first broken
    // rule may be reported. The 32-byte limit needs both a raw key and an operation on an item:
    // GET refuses 33 raw bytes but takes 33 canonical ones, and NAMESPACE_OPEN takes 64 raw bytes.
    const InputCase cases[] = {
        {QUORVELIN_OPERATION_GET, true, 32, 0, std::nullopt},
        {QUORVELIN_OPERATION_GET, true, 33, 0, item_id_33},
        {QUORVELIN_OPERATION_GET, false, 33, 0, std::nullopt},  // a canonical key
        {QUORVELIN_OPERATION_SET_V0, true, 33, 5, item_id_33},
        {QUORVELIN_OPERATION_GET, true, 33, 1, item_id_33},  // the length check comes first
        {QUORVELIN_OPERATION_GET, false, 3, 1, no_value},
        {QUORVELIN_OPERATION_DELETE, false, 3, 1, no_value},
        {QUORVELIN_OPERATION_GET_JSON, false, 3, 1, no_value},
        {QUORVELIN_OPERATION_GET_STRUCTURED, true, 3, 1, no_value},
        {QUORVELIN_OPERATION_GET_V0, true, 3, 1, no_value},
        {QUORVELIN_OPERATION_SET, false, 3, 1, std::nullopt},
        {QUORVELIN_OPERATION_PING, false, 0, 0, std::nullopt},
        {QUORVELIN_OPERATION_PING, true, 40, 0, no_key},    // no item ID check for ping
        {QUORVELIN_OPERATION_PING, false, 1, 1, no_value},  // the value is looked at first
        {QUORVELIN_OPERATION_EXPERIMENTAL_STATS, false, 1, 0, no_key},
        {QUORVELIN_OPERATION_EXPERIMENTAL_SYNC, true, 1, 0, no_key},
        {kReconnect, false, 1, 0, no_key},
        {QUORVELIN_OPERATION_NAMESPACE_OPEN, true, 64, 64, std::nullopt},
        {QUORVELIN_OPERATION_NAMESPACE_DELETE, false, 3, 3, std::nullopt},
    };
    for (const InputCase& c : cases) {
        auto checked = validate_operation_inputs(c.operation, c.raw, c.key_length, c.value_length);
        if (c.refusal) {
            // Must be an ASSERT: error() may only be read when the expected holds no value, so the
            // test has to stop here if the call was accepted.
            ASSERT_FALSE(checked) << c.operation << " " << c.key_length;
            EXPECT_EQ(checked.error(), *c.refusal);
        } else {
            // Streaming error() is fine in this branch, because the macro evaluates the message
            // only when the check fails, and then there is an error to read.
            EXPECT_TRUE(checked) << c.operation << ": " << checked.error();
        }
    }
}

TEST(RequestInputs, CopiesAreReservedWithTheirRoomAndRefusalsHoldNothing) {
    // Room for the copies and their room, and 3 bytes more.
    auto budget = core::new_request_budget(10 + ITEM_REQUEST_ROOM);
    const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
    const std::array<std::uint8_t, 3> value{5, 6, 7};

    // Reserves 4 bytes of key, 3 of value and ITEM_REQUEST_ROOM in one reservation, which leaves
    // 10 - 7 = 3 bytes of the budget for the refusals below.
    auto copied = copy_request_buffers(key.data(), key.size(), value.data(), value.size(), budget);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->key, Bytes(key.begin(), key.end()));
    EXPECT_EQ(copied->value, Bytes(value.begin(), value.end()));
    EXPECT_EQ(copied->reservation.bytes(), 7u + ITEM_REQUEST_ROOM);
    EXPECT_EQ(budget->reserved(), 7u + ITEM_REQUEST_ROOM);

    // 3 bytes left: not enough for a key of 4, nor for the room of an empty call.
    for (const std::size_t key_length : {std::size_t{4}, std::size_t{0}}) {
        auto refused = copy_request_buffers(key.data(), key_length, nullptr, 0, budget);
        ASSERT_FALSE(refused);
        // The text names the whole budget, not what is left of it, and then the full size asked
        // for. With a key of 4 that is 10 + ITEM_REQUEST_ROOM exceeded by 4 + ITEM_REQUEST_ROOM.
        EXPECT_EQ(refused.error(), "FFI input admission failed: client in-flight byte budget " +
                                       std::to_string(10 + ITEM_REQUEST_ROOM) +
                                       " bytes exceeded by " +
                                       std::to_string(key_length + ITEM_REQUEST_ROOM));
        // The first copy is still alive, so its reservation is all the budget may show. A refused
        // call that kept even part of its request would raise this number.
        EXPECT_EQ(budget->reserved(), 7u + ITEM_REQUEST_ROOM);
    }
    // Storing an error destroys the copied buffers together with their reservation, which gives
    // the bytes back. The next copy needs this, as it asks for 7 bytes and the room again while
    // only 3 bytes were free. The same step ends the later accepted copies.
    copied = std::unexpected(std::string());
    EXPECT_EQ(budget->reserved(), 0u);

    // A raw call on an item keeps the key as its ID, reserved all the same.
    auto as_id = copy_request_buffers(key.data(), key.size(), value.data(), value.size(), budget,
                                      key_copy_for(QUORVELIN_OPERATION_SET, true));
    ASSERT_TRUE(as_id) << as_id.error();
    // The key lands in item_id instead of the key vector, so code that reads key after a raw item
    // call finds it empty. The reserved size is the same 7 bytes and the room in both forms.
    EXPECT_TRUE(as_id->key.empty());
    EXPECT_EQ(Bytes(as_id->item_id.bytes().begin(), as_id->item_id.bytes().end()),
              Bytes(key.begin(), key.end()));
    EXPECT_EQ(as_id->value, Bytes(value.begin(), value.end()));
    EXPECT_EQ(budget->reserved(), 7u + ITEM_REQUEST_ROOM);
    as_id = std::unexpected(std::string());
    // The item ID form needs both conditions: SET without a raw key and PING with one each fall
    // back to a plain byte copy.
    EXPECT_EQ(key_copy_for(QUORVELIN_OPERATION_SET, false), KeyCopy::Bytes);
    EXPECT_EQ(key_copy_for(QUORVELIN_OPERATION_PING, true), KeyCopy::Bytes);

    // Null pointers: fine with length 0, refused before any reservation otherwise.
    auto empty = copy_request_buffers(nullptr, 0, nullptr, 0, budget);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->key.empty());
    EXPECT_TRUE(empty->value.empty());
    EXPECT_EQ(empty->reservation.bytes(), ITEM_REQUEST_ROOM);  // an empty call keeps its room
    empty = std::unexpected(std::string());
    // Both pointers are null with a length, and the key is the one reported, so the key is checked
    // before the value. The next call passes a good key to reach the value's check.
    auto null_key = copy_request_buffers(nullptr, 5, nullptr, 3, budget);
    ASSERT_FALSE(null_key);
    EXPECT_EQ(null_key.error(), "application_key pointer is null for 5 bytes");
    auto null_value = copy_request_buffers(key.data(), 1, nullptr, 3, budget);
    ASSERT_FALSE(null_value);
    EXPECT_EQ(null_value.error(), "value pointer is null for 3 bytes");
    // SIZE_MAX + 2 would wrap round to 1 and look like a tiny request. The sum has to be refused
    // before anything is read, since the key array holds only 4 bytes.
    auto overflow = copy_request_buffers(key.data(), SIZE_MAX, value.data(), 2, budget);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "FFI input length exceeds the platform address space");
    EXPECT_EQ(budget->reserved(), 0u);
}

// A call of set_options_from_ffi and its outcome: SetOptions in the variant means accepted with
// exactly these options, a string means refused with exactly this text.
struct FlagsCase {
    std::uint8_t flags;
    std::uint64_t ttl_ms;
    std::variant<SetOptions, std::string> expected;
};

TEST(RequestInputs, SetFlagsAreCheckedInOrder) {
    // The accepted rows show the bits: 0x26 is 0x20 protected, 0x04 no expiry and 0x02 if-present,
    // while 0x09 is 0x08 explicit TTL and 0x01 if-absent. The refused rows fix the order. 0xC3
    // reports only its unknown part, 0xc0, although 0x03 also conflicts. 0x0B reports the conflict
    // before its absent TTL. 0x0C is invalid with or without a TTL, but 0x38 asks for the TTL
    // before its two eviction bits are refused.
    const FlagsCase cases[] = {
        {0x00, 0, SetOptions{}},
        {0x09, 1000,
         SetOptions{.ttl_milliseconds = 1000,
                    .condition = SetCondition::IfAbsent,
                    .expiration_mode = ExpirationMode::ExplicitTtl}},
        {0x26, 0,
         SetOptions{.condition = SetCondition::IfPresent,
                    .expiration_mode = ExpirationMode::NoExpiry,
                    .eviction_mode = EvictionMode::EvictionProtected}},
        {0x10, 0, SetOptions{.eviction_mode = EvictionMode::Evictable}},
        {0x40, 0, std::string("request flags contain unknown bits 0x40")},
        {0xC3, 7, std::string("request flags contain unknown bits 0xc0")},
        {0x03, 0, std::string("if-absent and if-present conditions cannot be combined")},
        {0x0B, 0, std::string("if-absent and if-present conditions cannot be combined")},
        {0x08, 0, std::string("SET TTL is required by ExplicitTtl")},
        {0x0C, 0, std::string("SET options are invalid")},
        {0x0C, 5, std::string("SET options are invalid")},
        {0x00, 5, std::string("SET TTL is not allowed by this expiration mode")},
        {0x04, 5, std::string("SET TTL is not allowed by this expiration mode")},
        {0x30, 0, std::string("SET options are invalid")},
        {0x38, 0, std::string("SET TTL is required by ExplicitTtl")},
    };
    for (const FlagsCase& c : cases) {
        auto options = set_options_from_ffi(c.flags, c.ttl_ms);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            // The flags are widened to int because a std::uint8_t would be printed as a character.
            ASSERT_FALSE(options) << int(c.flags);
            // The refusal is a typed error here, so it is rendered first and the test pins the
            // text that comes out of the formatter.
            EXPECT_EQ(core::fmt_operation_request_error(options.error()), *text);
        } else {
            ASSERT_TRUE(options) << int(c.flags);
            EXPECT_EQ(*options, std::get<SetOptions>(c.expected)) << int(c.flags);
        }
    }
}

// One call with both ways of passing SET options. An empty brace pair stands for a form the caller
// did not use.
struct SetArgumentsCase {
    std::uint32_t operation;
    FfiSetCondition condition;
    FfiSetOptions options;
    std::variant<SetOptions, std::string> expected;
};

TEST(RequestInputs, SetArgumentsFollowTheCodeAndTheForm) {
    const std::string not_a_set = "SET options require a SET operation";
    const std::string flags_not_a_set = "SET flags and TTL require a SET operation";
    // In the condition form the third value says whether the fourth, the TTL, counts: 1 with 500
    // gives an explicit TTL, 0 with 99 ignores the 99. This form checks its own values before the
    // operation, so GET with condition 7 hears about the condition. The flags form does the
    // reverse: GET with 0x40 hears that it is not a SET, not that the bit is unknown. In both
    // forms an operation that is no SET passes as long as nothing is asked for.
    const SetArgumentsCase cases[] = {
        // The condition form.
        {QUORVELIN_OPERATION_SET,
         {true, 1, 1, 500},
         {},
         SetOptions{.ttl_milliseconds = 500,
                    .condition = SetCondition::IfAbsent,
                    .expiration_mode = ExpirationMode::ExplicitTtl}},
        {QUORVELIN_OPERATION_SET_JSON,
         {true, 2, 0, 99},
         {},
         SetOptions{.condition = SetCondition::IfPresent}},
        {QUORVELIN_OPERATION_GET, {true, 0, 0, 99}, {}, SetOptions{}},
        {QUORVELIN_OPERATION_GET, {true, 1, 0, 0}, {}, not_a_set},
        {QUORVELIN_OPERATION_GET, {true, 0, 1, 10}, {}, not_a_set},
        {QUORVELIN_OPERATION_GET, {true, 7, 0, 0}, {}, std::string("unsupported SET condition 7")},
        {QUORVELIN_OPERATION_SET, {true, 3, 0, 0}, {}, std::string("unsupported SET condition 3")},
        {QUORVELIN_OPERATION_GET,
         {true, 0, 1, 0},
         {},
         std::string("SET TTL must be greater than zero milliseconds")},
        // The flags form.
        {QUORVELIN_OPERATION_SET_V0,
         {},
         {true, 0x09, 1000},
         SetOptions{.ttl_milliseconds = 1000,
                    .condition = SetCondition::IfAbsent,
                    .expiration_mode = ExpirationMode::ExplicitTtl}},
        {QUORVELIN_OPERATION_SET,
         {},
         {true, 0x40, 0},
         std::string("request flags contain unknown bits 0x40")},
        {QUORVELIN_OPERATION_GET, {}, {true, 0x40, 0}, flags_not_a_set},
        {QUORVELIN_OPERATION_PING, {}, {true, 0, 1}, flags_not_a_set},
        {QUORVELIN_OPERATION_DELETE, {}, {true, 0, 0}, SetOptions{}},
        // The flags form wins over the condition form; neither means no options.
        {QUORVELIN_OPERATION_SET,
         {true, 7, 0, 0},
         {true, 0x01, 0},
         SetOptions{.condition = SetCondition::IfAbsent}},
        {QUORVELIN_OPERATION_SET, {false, 7, 0, 0}, {}, SetOptions{}},
    };
    for (const SetArgumentsCase& c : cases) {
        auto options = set_options_for_operation(c.operation, c.condition, c.options);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(options) << c.operation;
            EXPECT_EQ(options.error(), *text);
        } else {
            ASSERT_TRUE(options) << c.operation << ": " << options.error();
            EXPECT_EQ(*options, std::get<SetOptions>(c.expected)) << c.operation;
        }
    }
}

TEST(RequestInputs, TypedKeysBecomeCanonicalKeysByTheirKeyType) {
    auto text = convert_typed_key(QUORVELIN_KEY_SPEC_TEXT, {'a', 'b'}, false);
    ASSERT_TRUE(text);
    // The expected bytes match CBOR's short forms: 0x62 opens a text of 2 bytes, 0x41 a byte
    // string of 1, and 0x21 alone is the integer -2. The integer arrives as decimal text and
    // leaves as a number.
    EXPECT_EQ(*text, (Bytes{0x62, 'a', 'b'}));
    auto bytes = convert_typed_key(QUORVELIN_KEY_SPEC_BYTES, {0xFF}, false);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{0x41, 0xFF}));
    auto integer = convert_typed_key(QUORVELIN_KEY_SPEC_INTEGER, {'-', '2'}, false);
    ASSERT_TRUE(integer);
    EXPECT_EQ(*integer, (Bytes{0x21}));

    auto spec = convert_typed_key(3, {'a'}, false);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(), "unsupported key specification 3");
    // A lone 0xFF is not valid UTF-8, so it is refused as text, although the same byte was
    // accepted above as a bytes key.
    auto not_utf8 = convert_typed_key(QUORVELIN_KEY_SPEC_TEXT, {0xFF}, false);
    ASSERT_FALSE(not_utf8);
    // The expected text comes from the core conversion itself, so the test demands that
    // convert_typed_key passes the core error on unchanged without repeating its wording here.
    auto direct = core::canonical_key_from_application_key(
        core::KeyType::Text, core::KeySpec::NamespaceHash, Bytes{0xFF});
    ASSERT_FALSE(direct);
    EXPECT_EQ(not_utf8.error(), core::fmt_key_error(direct.error()));

    // Raw keys are item IDs: passed unchanged up to 32 bytes, whatever the key_spec.
    auto raw = convert_typed_key(9, Bytes(32, 7), true);
    // 32 and 33 bytes are the two sides of the limit. The spec 9 would have no meaning for a typed
    // key, which shows that a raw key never reaches the spec check.
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, Bytes(32, 7));
    auto long_raw = convert_typed_key(QUORVELIN_KEY_SPEC_TEXT, Bytes(33, 7), true);
    ASSERT_FALSE(long_raw);
    EXPECT_EQ(long_raw.error(), "item_id must contain at most 32 bytes, got 33");
}

TEST(RequestInputs, TypedRequestsCheckCodeThenSetArgumentsThenInputs) {
    const FfiSetCondition plain{.present = true};
    // Both forms are present. The plain condition alone asks for no options, so the IfPresent
    // expected below can only come from flag 0x02, which shows that the flags form wins here as
    // well.
    auto request = build_typed_request(QUORVELIN_OPERATION_SET, {1}, {2}, plain,
                                       FfiSetOptions{.present = true, .set_flags = 0x02});
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->operation, QUORVELIN_OPERATION_SET);
    EXPECT_EQ(request->key, Bytes{1});
    EXPECT_EQ(request->value, Bytes{2});
    EXPECT_EQ(request->set_options, SetOptions{.condition = SetCondition::IfPresent});

    // The calls run while this array is built, and the loop only compares. The first PING row
    // breaks two rules, a bad condition and a key it cannot take, and must report the condition;
    // the second keeps the key alone to show that it is refused too.
    const std::pair<std::expected<TypedRequest, std::string>, std::string> refusals[] = {
        {build_typed_request(12, {}, {}, plain, {}), "unsupported operation 12"},
        // SET arguments before the inputs.
        {build_typed_request(QUORVELIN_OPERATION_PING, {1}, {}, {true, 5, 0, 0}, {}),
         "unsupported SET condition 5"},
        {build_typed_request(QUORVELIN_OPERATION_PING, {1}, {}, plain, {}),
         "operation does not accept an application key"},
        {build_typed_request(QUORVELIN_OPERATION_GET, {1}, {2}, plain, {}),
         "operation does not accept a value"},
    };
    for (const auto& [result, text] : refusals) {
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), text);
    }
}

TEST(RequestInputs, StructuredFieldsMustBePresentAndPointAtTheirBytes) {
    const std::uint8_t key[] = {0x61, 'k'};
    // The tests below pick these fields by index. The last member marks presence: field 1 is
    // present but empty, so null is accepted with length 0, while field 3 has good bytes and is
    // still refused because its mark is 0.
    const QuorvelinStructuredField fields[] = {
        {key, sizeof key, 1},
        {nullptr, 0, 1},
        {nullptr, 4, 1},
        {key, sizeof key, 0},
    };
    constexpr auto key_role = StructuredFieldRole::CanonicalKey;
    constexpr auto value_role = StructuredFieldRole::StructuredValue;
    auto copied = copy_structured_field(fields, 4, 0, "canonical key", key_role);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, (Bytes{0x61, 'k'}));
    auto empty = copy_structured_field(fields, 4, 1, "structured value", value_role);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto null = copy_structured_field(fields, 4, 2, "structured value", value_role);
    ASSERT_FALSE(null);
    EXPECT_EQ(triple_and_text(null.error()),
              std::tuple(3u, 0u, 1u, std::string("structured value pointer is null for 4 bytes")));
    auto absent = copy_structured_field(fields, 4, 3, "structured value", value_role);
    ASSERT_FALSE(absent);
    // The message puts "structured" before the label passed in and "field must be present" after
    // it. This label already begins with that word, hence the doubled word in the expected text.
    EXPECT_EQ(
        triple_and_text(absent.error()),
        std::tuple(3u, 0u, 1u, std::string("structured structured value field must be present")));
}

// A length no caller's buffer can have is refused by its size, never copied.
TEST(RequestInputs, StructuredFieldsLongerThanTheirLimitGetTheOperationsError) {
    // Only this one byte stands behind the lengths claimed below, so the size has to be refused
    // before any copying starts.
    const std::uint8_t byte[] = {0x01};
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t length;
        StructuredFieldRole role;
        core::ClientError error;
    };
    // A canonical key is refused here only above the value limit of 67'108'864 bytes, which
    // 67'108'865 passes by one, yet its error names the key's own limit of 1'048'576. The value
    // rows name the value limit and the claimed length.
    const Case cases[] = {
        {kHuge, StructuredFieldRole::CanonicalKey,
         core::client_error_from_key_error(core::key_errors::TooLarge{kHuge, 1'048'576})},
        {67'108'865, StructuredFieldRole::CanonicalKey,
         core::client_error_from_key_error(core::key_errors::TooLarge{67'108'865, 1'048'576})},
        {kHuge, StructuredFieldRole::StructuredValue,
         core::client_error_from_value_error(
             core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
                 value::StructuredValueLimitKind::Bytes, 67'108'864, kHuge}})},
        {std::size_t{1} << 62, StructuredFieldRole::StructuredValue,
         core::client_error_from_value_error(
             core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
                 value::StructuredValueLimitKind::Bytes, 67'108'864, std::size_t{1} << 62}})},
    };
    for (const Case& c : cases) {
        const QuorvelinStructuredField field{byte, c.length, 1};
        auto copied = copy_structured_field(&field, 1, 0, "field", c.role);
        ASSERT_FALSE(copied) << c.length;
        // Compared with what client_error_result makes of the same error, so a refusal at this
        // early point reads exactly like the one the operation would give.
        EXPECT_EQ(triple_and_text(copied.error()), triple_and_text(client_error_result(c.error)));
    }
    // A key over its own limit but within the value limit is the operation's to refuse,
    // after its namespace.
    const Bytes long_key(1'048'577, 0x01);
    const QuorvelinStructuredField field{long_key.data(), long_key.size(), 1};
    auto copied =
        copy_structured_field(&field, 1, 0, "canonical key", StructuredFieldRole::CanonicalKey);
    // A successful copy therefore does not prove that a key is within its own limit: this one is a
    // single byte over 1'048'576 and is copied whole. Code that uses the copy still has to check
    // it.
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, long_key);
}

}  // namespace
}  // namespace quorvelin::native
