/*
 * Checks how JSON, structured CBOR and contract values are put into sealed envelopes and read
 * back. The seal functions bring a value into its one stored form, and the open functions refuse
 * payloads of the wrong format or, for JSON, the wrong form. The stored helpers wrap given bytes
 * directly, which lets a test present payloads that the seal functions would not write. Two tests
 * also check that the codec's budget is back at zero at the end of a value's path.
 */
#include "quorvelin/core/value_format/payload_formats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvelin/core/value_format/value_envelope.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ve = value_errors;

// The same item and the number 1 go into each seal and open, so the cases differ only in payload
// and format.
const Bytes kItem{'i', 'd'};

ValueCodec robust_codec() {
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    return build_root_key_value_codec(key, {}, ProtectionProfile::Robust).value();
}

// Takes the text as it is, with no parsing or reordering, and marks it as opaque bytes unless told
// otherwise.
BudgetedValue stored(const ValueCodec& codec, std::string_view payload,
                     PayloadFormat format = PayloadFormat::OpaqueBytes) {
    const Bytes bytes(payload.begin(), payload.end());
    return encode_value_envelope(codec, 1, kItem, format, BorrowedPayload{bytes}).value();
}

// For payloads that are not text; here the caller has to name the format.
BudgetedValue stored(const ValueCodec& codec, const Bytes& payload, PayloadFormat format) {
    return encode_value_envelope(codec, 1, kItem, format, BorrowedPayload{payload}).value();
}

// The members are added with b before a, so that sorting during sealing becomes visible.
JsonValue object_ab() {
    JsonValue::Object members;
    members.push_back({"b", JsonValue::number(1)});
    members.push_back({"a", JsonValue::array({})});
    return JsonValue::object(std::move(members));
}

TEST(PayloadFormats, JsonIsStoredCanonicalAndOpenedOnlyWhenCanonical) {
    const ValueCodec codec = robust_codec();
    auto sealed = seal_json_value(codec, 1, kItem, object_ab());
    ASSERT_TRUE(sealed.has_value());
    const auto opened = open_json_value(codec, 1, kItem, std::move(*sealed));
    ASSERT_TRUE(opened.has_value());
    const auto* members = opened->get_if<JsonValue::Object>();
    ASSERT_NE(members, nullptr);
    EXPECT_EQ((*members)[0].name, "a");

    EXPECT_TRUE(open_json_value(codec, 1, kItem, stored(codec, R"({"a":2,"b":1})")).has_value());
    // Each text is valid JSON but differs from the canonical form in one way: member order, a
    // space inside, 1.0 in place of 1, and a leading space.
    for (const char* text : {R"({"b":1,"a":2})", R"({"a": 2})", R"({"a":1.0})", R"( 1)"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(open_json_value(codec, 1, kItem, stored(codec, text)).error(),
                  ValueError(ve::NonCanonicalJson{}));
    }
    // 0xF6 is null in CBOR. The error names the format, not the JSON form.
    EXPECT_EQ(
        open_json_value(codec, 1, kItem, stored(codec, Bytes{0xF6}, PayloadFormat::StructuredValue))
            .error(),
        ValueError(ve::ExpectedOpaqueBytes{}));

    // Written positionally as 123456789012345660, which no 64-bit integer reading may refuse.
    auto large = seal_json_value(codec, 1, kItem, JsonValue::number(1.2345678901234566e17));
    ASSERT_TRUE(large.has_value());
    const auto reopened = open_json_value(codec, 1, kItem, std::move(*large));
    ASSERT_TRUE(reopened.has_value()) << fmt_value_error(reopened.error());
    // Doubles of this size are 16 apart, and this one is exactly 123456789012345664, while its
    // shortest text ends in 660. The stored digits therefore have to be read back as a double to
    // compare equal.
    EXPECT_EQ(*reopened, JsonValue::number(1.2345678901234566e17));

    // A repeated member name is refused when sealing, so no envelope comes out.
    JsonValue::Object twice;
    twice.push_back({"a", JsonValue::null()});
    twice.push_back({"a", JsonValue::null()});
    EXPECT_FALSE(seal_json_value(codec, 1, kItem, JsonValue::object(std::move(twice))).has_value());
}

TEST(PayloadFormats, StructuredValuesAsCbor) {
    const ValueCodec codec = robust_codec();
    // {"k": [1, h'01']}
    const Bytes cbor{0xA1, 0x61, 'k', 0x82, 0x01, 0x41, 0x01};
    // The bytes are a map of one pair, the one-letter key, an array of two, the integer 1 and a
    // byte string of length one. They are already in preferred form and must come back unchanged.
    auto sealed = seal_structured_cbor(codec, 1, kItem, cbor);
    ASSERT_TRUE(sealed.has_value());
    const auto opened = open_structured_value(codec, 1, kItem, std::move(*sealed));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(structured_value_to_cbor(codec, *opened), cbor);
    // The opened value is still alive here, so it must hold no reservation of its own.
    EXPECT_EQ(codec.budget()->reserved(), 0u);

    // Only the preferred encoding is stored: a two-byte head for 1 comes back short.
    auto long_form = seal_structured_cbor(codec, 1, kItem, Bytes{0x18, 0x01});
    ASSERT_TRUE(long_form.has_value());
    const auto reopened = open_structured_value(codec, 1, kItem, std::move(*long_form));
    EXPECT_EQ(structured_value_to_cbor(codec, *reopened), Bytes{0x01});

    // 0x9F starts an array of indefinite length and 0xFF ends it. Unlike the long head above, this
    // is refused, not rewritten, and the message points at the 0x9F.
    const auto indefinite = seal_structured_cbor(codec, 1, kItem, Bytes{0x9F, 0xFF});
    ASSERT_FALSE(indefinite.has_value());
    EXPECT_EQ(fmt_value_error(indefinite.error()),
              "structured value failed validation: indefinite-length CBOR item at byte 0");
    // The text was stored as opaque bytes, so it is refused for its format.
    EXPECT_EQ(open_structured_value(codec, 1, kItem, stored(codec, "{}")).error(),
              ValueError(ve::ExpectedStructuredValue{}));
}

TEST(PayloadFormats, ContractValues) {
    const ValueCodec codec = robust_codec();
    auto raw = open_contract_value(codec, 1, kItem, stored(codec, "raw\x01"));
    ASSERT_TRUE(raw.has_value());
    // std::get throws if the value came back as another alternative, so this line also checks that
    // it is Raw.
    EXPECT_EQ(std::get<formatted_values::Raw>(*raw).bytes, (Bytes{'r', 'a', 'w', 0x01}));

    auto sealed_raw = seal_contract_value(codec, 1, kItem, formatted_values::Raw{{9, 8}});
    ASSERT_TRUE(sealed_raw.has_value());
    EXPECT_EQ(std::get<formatted_values::Raw>(
                  *open_contract_value(codec, 1, kItem, std::move(*sealed_raw)))
                  .bytes,
              (Bytes{9, 8}));

    auto sealed_json = seal_contract_value(codec, 1, kItem, formatted_values::Json{object_ab()});
    ASSERT_TRUE(sealed_json.has_value());
    auto json = open_contract_value(codec, 1, kItem, std::move(*sealed_json));
    ASSERT_TRUE(json.has_value());
    // The values compare equal although object_ab adds b first and the stored form has a first.
    EXPECT_EQ(std::get<formatted_values::Json>(*json).value, object_ab());

    // A well-formed CBOR byte string is still refused: contract values do not take the structured
    // format.
    EXPECT_EQ(open_contract_value(codec, 1, kItem,
                                  stored(codec, Bytes{0x41, 0x01}, PayloadFormat::StructuredValue))
                  .error(),
              ValueError(ve::UnsupportedStructuredValue{}));
    // Holds after the refused open too, so the failure path gives back what it reserved.
    EXPECT_EQ(codec.budget()->reserved(), 0u);
}

}  // namespace
}  // namespace quorvelin::core
