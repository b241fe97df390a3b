/*
 * Checks how a request frame is built from an opcode, a request ID and a list of optional fields,
 * driven by a table of layout steps. The steps decide the wire order, which differs from the field
 * order, and pick packed bits from words such as "any" or "no_expiry". Encoding takes the fields
 * out of the caller's list, so a list serves for one successful call. Small bytes end up in the
 * header and owned values travel as segments without a copy. The tests cover exact frames, buffer
 * addresses, reuse of a frame, agreement between two encoding routes, size limits and refusals by
 * message.
 */
#include "quorvelin/protocol/request_encoder.hpp"

#include <gtest/gtest.h>

#include <format>
#include <functional>

#include "quorvelin/protocol/request_layouts.hpp"

namespace quorvelin::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Field = std::optional<Segment>;
using namespace layout;
namespace msg = request_encoder_messages;

// Callers often pass temporaries that are gone before the encoder runs, so these tests rely on the
// segment holding its own bytes.
Field small(std::string_view text) {
    return Segment::from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
Field small(const Bytes& bytes) {
    return Segment::from_slice(bytes);
}
// Takes over the vector's buffer, which is what lets a test compare addresses before and after
// encoding.
Field owned(Bytes bytes) {
    return Segment::owned(std::move(bytes));
}
// Namespace IDs, revisions and TTLs all enter as eight big-endian bytes: the loop fills from the
// last byte, so 258 gives six zeros, 1, 2. A step that writes a variable-length integer starts
// from the same eight bytes.
Field u64(std::uint64_t value) {
    Bytes bytes(8);
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[static_cast<std::size_t>(i)] = value & 0xFF;
    return small(bytes);
}

// Appends one by one so that the segments are moved in. A braced initializer list would offer only
// const elements, which have to be copied, and the address checks depend on the original buffer.
template <class... F>
std::vector<Field> fields(F&&... values) {
    std::vector<Field> out;
    (out.push_back(std::forward<F>(values)), ...);
    return out;
}

// Looks up the real layout by opcode and returns the frame as one run of bytes. The fields come by
// value because encoding empties them. Comparing the size with the frame's own total also checks
// its length bookkeeping on each successful call.
std::expected<Bytes, ProtocolError> encode(std::uint8_t opcode, std::uint64_t request_id,
                                           std::vector<Field> values) {
    auto frame = encode_request_with_layout(request_id, opcode, REQUEST_LAYOUTS[opcode], values);
    if (!frame)
        return std::unexpected(frame.error());
    const auto bytes = outgoing_frame_bytes(*frame);
    EXPECT_EQ(bytes.size(), frame->total_length());
    return bytes;
}

// Frames are given byte by byte, so a change in a layout table fails here. After the opcode comes
// the request ID as a vu128 integer: up to 127 it is one byte, while 300 keeps its low six bits in
// the first byte (0x80 + 44 = 0xAC) and the rest, 300 >> 6 = 4, in the second.
TEST(RequestEncoder, ExampleFramesOfEveryOperation) {
    struct Case {
        const char* name;
        std::uint8_t opcode;
        std::uint64_t request_id;
        std::vector<Field> values;
        Bytes expected;
    };
    // In the first SET, 0x09 packs the three words, then come the item ID length 1, the value
    // length 1, the TTL 1000 as 0xA8 0x0F, and last the item ID and the value. Under no_expiry the
    // TTL field is absent and takes no bytes. The TTL 60000 needs three bytes: 0xC0 holds the low
    // five bits, all zero, and 1875 follows as 0x53 0x07. The zero after the request ID in
    // NAMESPACE_DELETE comes from the layout, not from a field.
    Case cases[] = {
        {"PING 1", 1, 1, {}, {0x01, 0x01}},
        {"PING 300", 1, 300, {}, {0x01, 0xAC, 0x04}},
        {"GET",
         2,
         7,
         fields(u64(1), small("ab")),
         {0x02, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0x61, 0x62}},
        {"GET empty item",
         2,
         7,
         fields(u64(1), small("")),
         {0x02, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"SET explicit ttl",
         3,
         2,
         fields(u64(1), small("k"), owned({0x76}), small("if_absent"), small("explicit_ttl"),
                small("inherit"), u64(1000)),
         {0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0x09, 0x01, 0x01, 0xA8, 0x0F, 0x6B, 0x76}},
        {"SET no ttl",
         3,
         2,
         fields(u64(1), small("k"), owned({0x76}), small("any"), small("no_expiry"),
                small("eviction_protected"), Field{}),
         {0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0x24, 0x01, 0x01, 0x6B, 0x76}},
        {"DELETE",
         4,
         3,
         fields(u64(258), small("z")),
         {0x04, 0x03, 0, 0, 0, 0, 0, 0, 1, 2, 0x01, 0x7A}},
        {"EXPERIMENTAL_STATS", 5, 4, fields(u64(9)), {0x05, 0x04, 0, 0, 0, 0, 0, 0, 0, 9}},
        {"EXPERIMENTAL_SYNC", 6, 5, fields(u64(9)), {0x06, 0x05, 0, 0, 0, 0, 0, 0, 0, 9}},
        {"NAMESPACE_OPEN plain",
         7,
         1,
         fields(owned({'n', 's'}), small(Bytes{0x00}), Field{}, Field{}, Field{}, Field{}, Field{},
                Field{}),
         {0x07, 0x01, 0x00, 0x02, 'n', 's'}},
        {"NAMESPACE_OPEN fixed ttl",
         7,
         1,
         fields(owned({'n', 's'}), small(Bytes{0x01}), Field{}, small("fixed_ttl"), u64(60000),
                small("disallowed"), small("evictable"), small("disallowed")),
         {0x07, 0x01, 0x01, 0x02, 'n', 's', 0x01, 0xC0, 0x53, 0x07}},
        {"NAMESPACE_OPEN no expiry",
         7,
         1,
         fields(owned({'n'}), small(Bytes{0x01}), Field{}, small("no_expiry"), Field{},
                small("allowed"), small("eviction_protected"), small("allowed")),
         {0x07, 0x01, 0x01, 0x01, 'n', 0x1C}},
        {"NAMESPACE_UPDATE_POLICY",
         8,
         6,
         fields(u64(5), u64(2), Field{}, small("fixed_ttl"), u64(300), small("allowed"),
                small("evictable"), small("disallowed")),
         {0x08, 0x06, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0x05, 0xAC, 0x04}},
        {"NAMESPACE_DELETE",
         9,
         8,
         fields(u64(5), u64(2)),
         {0x09, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2}},
    };
    // The rows are not const because their fields are moved into the encoder.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = encode(c.opcode, c.request_id, std::move(c.values));
        ASSERT_TRUE(bytes) << fmt_protocol_error(bytes.error());
        EXPECT_EQ(*bytes, c.expected);
    }
}

// A value of the largest permitted size must pass, and pass without a copy, as must a namespace
// name of 200 bytes.
TEST(RequestEncoder, LargeFieldsTravelAsSegmentsAndTheValueComesLast) {
    Bytes value(MAX_PAYLOAD_LEN, 0x5A);
    const auto* address = value.data();
    Bytes item(32, 0x11);
    auto values = fields(u64(1), small(item), owned(std::move(value)), small("any"),
                         small("explicit_ttl"), small("inherit"), u64(1));
    auto frame = encode_request_with_layout(1, 3, REQUEST_LAYOUTS[3], values);
    ASSERT_TRUE(frame);
    // The header holds everything before the value, the item ID included.
    ASSERT_EQ(frame->segments().size(), 1u);
    // The value's buffer is the caller's own, now held by the frame as its second chunk.
    EXPECT_EQ(frame->chunk(1).data(), address);
    EXPECT_EQ(frame->total_length(), 2 + 8 + 1 + 1 + 4 + 1 + 32 + MAX_PAYLOAD_LEN);
    const auto header = frame->header();
    ASSERT_EQ(header.size(), 2u + 8 + 1 + 1 + 4 + 1 + 32);
    // Offset 11 follows the opcode, the one-byte request ID, the eight namespace bytes and the
    // packed byte. 0x20 is the item ID length 32. The next four bytes are the value length
    // 0x4000000 in vu128 form: 0xE0 carries the low four bits, all zero, and 0x400000 follows in
    // little-endian order.
    EXPECT_EQ(Bytes(header.begin() + 11, header.begin() + 16), (Bytes{0x20, 0xE0, 0, 0, 0x40}));
    EXPECT_EQ(Bytes(header.end() - 32, header.end()), item);
    // Fields that were copied into the header are cleared just like the value that was moved out.
    for (const auto& field : values)
        EXPECT_FALSE(field.has_value());

    Bytes name(200, 'x');
    const auto* name_address = name.data();
    auto open = fields(owned(std::move(name)), small(Bytes{0x00}), Field{}, Field{}, Field{},
                       Field{}, Field{}, Field{});
    auto open_frame = encode_request_with_layout(1, 7, REQUEST_LAYOUTS[7], open);
    ASSERT_TRUE(open_frame);
    EXPECT_EQ(open_frame->chunk(1).data(), name_address);
}

// The final body step writes the value's length right before the value, here 0x03, with nothing
// after it.
TEST(RequestEncoder, FinalValueBodyEndsTheFrame) {
    static constexpr LayoutStep steps[] = {fixed_field(0, 1), final_value_body(1)};
    std::vector<Field> values = fields(small(Bytes{0xAA}), owned({1, 2, 3}));
    const auto frame = encode_request_with_layout(5, 1, RequestLayout{steps, 2}, values);
    ASSERT_TRUE(frame);
    EXPECT_EQ(outgoing_frame_bytes(*frame), (Bytes{0x01, 0x05, 0xAA, 0x03, 1, 2, 3}));
}

// Small bytes that fill the header's inline room, and that pass it: every one of them
// in the header all the same, and the value moved in uncopied.
TEST(RequestEncoder, SmallBytesFillTheHeaderWhateverItsLength) {
    // With two bytes for the opcode and request ID and one for the value length, 31 + 30 makes a
    // header of exactly 64 bytes, 31 + 31 makes 65, and 31 + 32 + 32 makes 98. This covers the
    // last inline size and two beyond it.
    static constexpr LayoutStep fits[] = {fixed_field(0, 31), fixed_field(1, 30),
                                          final_value_body(2)};
    static constexpr LayoutStep one_past[] = {fixed_field(0, 31), fixed_field(1, 31),
                                              final_value_body(2)};
    static constexpr LayoutStep long_header[] = {fixed_field(0, 31), fixed_field(1, 32),
                                                 fixed_field(2, 32), final_value_body(3)};
    struct Case {
        std::span<const LayoutStep> steps;
        std::vector<std::size_t> widths;
    };
    const Case cases[] = {{fits, {31, 30}}, {one_past, {31, 31}}, {long_header, {31, 32, 32}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps.size());
        Bytes expected{0x01, 0x05};
        std::vector<Field> values;
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            // Each field has its own fill byte, 0xA0, 0xA1 and so on, so fields written in the
            // wrong order cannot pass for the right ones.
            const Bytes bytes(c.widths[i], static_cast<std::uint8_t>(0xA0 + i));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            values.push_back(small(bytes));
        }
        expected.push_back(0x03);
        // Measured before the value is added: the header ends with the value's length byte.
        const std::size_t header_length = expected.size();
        expected.insert(expected.end(), {7, 8, 9});
        Bytes value{7, 8, 9};
        const auto* value_address = value.data();
        values.push_back(owned(std::move(value)));

        const auto frame =
            encode_request_with_layout(5, 1, RequestLayout{c.steps, values.size()}, values);
        ASSERT_TRUE(frame) << fmt_protocol_error(frame.error());
        EXPECT_EQ(outgoing_frame_bytes(*frame), expected);
        EXPECT_EQ(frame->header().size(), header_length);
        ASSERT_EQ(frame->segments().size(), 1u);
        // Even a value of three bytes stays in its own buffer instead of joining the header,
        // because it was handed over as owned.
        EXPECT_EQ(frame->chunk(1).data(), value_address);
    }
}

// A frame encoded into gives up all it held.
TEST(RequestEncoder, EncodingIntoAFrameReplacesWhatItHeld) {
    OutgoingFrame frame;
    // Leaves the frame with a 100-byte segment, so that anything the next encoding fails to clear
    // is there to be seen.
    auto set = fields(u64(1), small(Bytes(32, 0x11)), owned(Bytes(100, 0x5A)), small("any"),
                      small("explicit_ttl"), small("inherit"), u64(1));
    ASSERT_TRUE(encode_request_with_layout_into(frame, 1, 3, REQUEST_LAYOUTS[3], set));
    ASSERT_EQ(frame.segments().size(), 1u);

    const auto get = encode(2, 2, fields(u64(3), small(Bytes(4, 0xEE))));
    ASSERT_TRUE(get);
    // The fields are built a second time because the call above used up its own list.
    auto get_fields = fields(u64(3), small(Bytes(4, 0xEE)));
    ASSERT_TRUE(encode_request_with_layout_into(frame, 2, 2, REQUEST_LAYOUTS[2], get_fields));
    EXPECT_EQ(outgoing_frame_bytes(frame), *get);
    EXPECT_TRUE(frame.segments().empty());
    // With no segments the total must equal the header size; a length left over from the SET would
    // make it larger.
    EXPECT_EQ(frame.total_length(), frame.header().size());
}

// The item ID length sits at offset 10, after the opcode, the request ID and eight namespace
// bytes. 32 bytes of item ID then bring the frame to 43.
TEST(RequestEncoder, GetCarriesAFullItemIdAfterItsLength) {
    const Bytes id(32, 0xEE);
    const auto bytes = encode(2, 1, fields(u64(3), small(id)));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2u + 8 + 1 + 32);
    EXPECT_EQ((*bytes)[10], 0x20);
    EXPECT_EQ(Bytes(bytes->begin() + 11, bytes->end()), id);
}

// GET and DELETE take a shortcut past the layout's pass: for every request ID width, item
// ID length and field form, and for fields the layout refuses, it must give what the pass
// gives (the same steps at another address take the pass).
TEST(RequestEncoder, ItemKeyShortcutWritesWhatTheLayoutPassWrites) {
    // Must stay step for step what the GET and DELETE layouts contain: the namespace, the item
    // ID's length through slot 0, then the item ID. If those layouts change, this copy has to
    // follow.
    static constexpr LayoutStep item_key_pass[] = {
        fixed_field(0, 8),
        byte_length_prefix(0, 1),
        byte_length_body(0, 1),
    };
    // A shape is a function and not a list because both routes consume their fields, so each needs
    // a fresh set.
    struct Shape {
        const char* name;
        std::function<std::vector<Field>()> make;
    };
    // The first six shapes vary lengths and field forms; the last four have a namespace of the
    // wrong width, a missing field or one field too many. An item ID of 60 bytes is included
    // although it pushes the header past its inline room.
    const Shape shapes[] = {
        {"empty item id", [] { return fields(u64(7), small(Bytes{})); }},
        {"short item id", [] { return fields(u64(1ULL << 40), small("k")); }},
        {"full item id", [] { return fields(u64(~0ULL), small(Bytes(32, 0xEE))); }},
        {"owned item id", [] { return fields(u64(3), owned(Bytes(16, 0x42))); }},
        {"owned namespace", [] { return fields(owned(Bytes(8, 1)), small("k")); }},
        {"long small item id", [] { return fields(u64(3), small(Bytes(60, 0x33))); }},
        {"short namespace", [] { return fields(small(Bytes(7, 1)), small("k")); }},
        {"no item id", [] { return fields(u64(3), Field{}); }},
        {"no namespace", [] { return fields(Field{}, small("k")); }},
        {"extra field", [] { return fields(u64(3), small("k"), small("x")); }},
    };
    // The IDs sit around changes in encoded width: 127 is the last to fit one byte, 128 and 300
    // take two, and from 1 << 56 on the value's top byte is in use.
    const std::uint64_t request_ids[] = {0, 1, 127, 128, 300, 1ULL << 56, ~0ULL};
    for (const std::uint8_t opcode : {std::uint8_t{2}, std::uint8_t{4}}) {
        for (const Shape& shape : shapes) {
            for (const std::uint64_t request_id : request_ids) {
                SCOPED_TRACE(std::format("opcode {} {} id {}", opcode, shape.name, request_id));
                auto shortcut_fields = shape.make();
                auto pass_fields = shape.make();
                // The table's own steps are kept, so their address stays the one the shortcut
                // recognizes, and only the field count is replaced. With the table's count, the
                // shape with an extra field would be refused for the count alone and never reach
                // the later checks.
                const auto& layout = REQUEST_LAYOUTS[opcode];
                OutgoingFrame shortcut;
                const auto taken = encode_request_with_layout_into(
                    shortcut, request_id, opcode,
                    RequestLayout{layout.steps, shortcut_fields.size()}, shortcut_fields);
                OutgoingFrame pass;
                const auto walked = encode_request_with_layout_into(
                    pass, request_id, opcode, RequestLayout{item_key_pass, pass_fields.size()},
                    pass_fields);
                // Agreement covers refusals too: both routes must fail on the same shapes and with
                // the same text.
                ASSERT_EQ(taken.has_value(), walked.has_value());
                if (!taken) {
                    EXPECT_EQ(fmt_protocol_error(taken.error()),
                              fmt_protocol_error(walked.error()));
                    continue;
                }
                EXPECT_EQ(outgoing_frame_bytes(shortcut), outgoing_frame_bytes(pass));
                EXPECT_EQ(shortcut.total_length(), pass.total_length());
                // Equal bytes could still be split differently between header and segments, so the
                // split is compared as well.
                EXPECT_EQ(shortcut.header().size(), pass.header().size());
                EXPECT_EQ(shortcut.segments().size(), pass.segments().size());
                // The shortcut has to empty the caller's fields just as the pass does.
                for (const auto& field : shortcut_fields)
                    EXPECT_FALSE(field);
            }
        }
    }
}

// Two limits are tested apart: the first request breaks the one on the value, the second the one
// on the whole frame.
TEST(RequestEncoder, OversizedValuesAndFrames) {
    auto too_large = encode(3, 1,
                            fields(u64(1), small("k"), owned(Bytes(MAX_PAYLOAD_LEN + 1)),
                                   small("any"), small("inherit"), small("inherit"), Field{}));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(),
              ProtocolError(protocol_errors::ValueTooLarge{MAX_PAYLOAD_LEN + 1, MAX_PAYLOAD_LEN}));

    // The value itself has exactly the permitted length, but 2 bytes of opcode and request ID, 71
    // of fixed field and 4 of value length bring the frame to 77 more than that. The error is
    // still ValueTooLarge, this time carrying the frame's size and the frame's maximum.
    static constexpr LayoutStep steps[] = {fixed_field(0, 71), value_body(1)};
    std::vector<Field> values = fields(small(Bytes(71)), owned(Bytes(MAX_PAYLOAD_LEN)));
    const auto frame = encode_request_with_layout(1, 1, RequestLayout{steps, 2}, values);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), ProtocolError(protocol_errors::ValueTooLarge{
                                 2 + 71 + 4 + MAX_PAYLOAD_LEN, MAX_REQUEST_FRAME_LEN}));
}

// A hand-made layout, the fields given to it, and the one message it must be refused with.
struct BadLayoutCase {
    const char* name;
    RequestLayout layout;
    std::vector<Field> values;
    std::string_view message;
};

// A mapping pairs a word with the bits it sets in the packed byte. The variants below are each
// wrong in one respect, apart from the one shifted to bit 1, which exists to suit the mask 0x02.
constexpr PackedMapping AB[] = {{"a", 0x00}, {"b", 0x01}};
constexpr PackedMapping AB_BIT1[] = {{"a", 0x00}, {"b", 0x02}};
constexpr PackedMapping OUTSIDE_MASK[] = {{"a", 0x02}};
// Two words with the same bits could not be told apart on the wire.
constexpr PackedMapping DUPLICATE_BITS[] = {{"a", 0x01}, {"b", 0x01}};
// The same word twice with different bits leaves open which bits to write.
constexpr PackedMapping DUPLICATE_BYTES[] = {{"a", 0x00}, {"a", 0x01}};
// A descriptor holds the field index, the mask of bits it may set, the selector slot that keeps
// the chosen bits for later conditional steps, and the mappings.
constexpr PackedFieldDescriptor ONE_AB[] = {{0, 0x01, 0, AB}};
// Bit 0x40 of this mask is also claimed by the packed byte step that uses it below, while the
// mapped bits themselves stay within the mask.
constexpr PackedFieldDescriptor OVERLAPPING[] = {{0, 0x41, 0, AB}};
constexpr PackedFieldDescriptor SHARED_MASK[] = {{0, 0x01, 0, AB}, {1, 0x01, 1, AB}};
constexpr PackedFieldDescriptor BAD_VALUE[] = {{0, 0x01, 0, OUTSIDE_MASK}};
constexpr PackedFieldDescriptor BAD_BITS[] = {{0, 0x01, 0, DUPLICATE_BITS}};
constexpr PackedFieldDescriptor BAD_BYTES[] = {{0, 0x01, 0, DUPLICATE_BYTES}};
constexpr PackedFieldDescriptor NO_MAPPING[] = {{0, 0x01, 0, {}}};
constexpr PackedFieldDescriptor SLOT_EIGHT[] = {{0, 0x01, 8, AB}};
// The masks 0x01 and 0x02 are disjoint and both mappings fit, which leaves the shared slot 0 as
// the only thing to refuse.
constexpr PackedFieldDescriptor SLOT_REUSED[] = {{0, 0x01, 0, AB}, {1, 0x02, 0, AB_BIT1}};
constexpr std::span<const LayoutStep> NOTHING = {};

constexpr LayoutStep FIXED_1[] = {fixed_field(0, 1)};
// The final body must be the last step, so the fixed field after it is what gets refused.
constexpr LayoutStep FINAL_THEN_MORE[] = {final_value_body(0), fixed_field(1, 1)};
// The cast puts a number in the kind that the encoder has to turn down as unsupported instead of
// skipping the step.
constexpr LayoutStep UNKNOWN_KIND[] = {{.kind = static_cast<LayoutStepKind>(2)}};
constexpr LayoutStep FIELD_3[] = {fixed_field(3, 1)};
constexpr LayoutStep TWICE[] = {fixed_field(0, 1), fixed_field(0, 1)};
constexpr LayoutStep FIXED_8[] = {fixed_field(0, 8)};
constexpr LayoutStep TWO_VALUES[] = {value_body(0), value_body(1)};
constexpr LayoutStep VARUINT[] = {varuint_field(0)};
// The bit 0x80 is given both as the first argument and as the second, and the two may not overlap.
constexpr LayoutStep PACKED_CONSTANT[] = {packed_byte(0x80, 0x80, {})};
constexpr LayoutStep PACKED_OVERLAP[] = {packed_byte(0x40, 0x00, OVERLAPPING)};
constexpr LayoutStep PACKED_SHARED_MASK[] = {packed_byte(0x00, 0x00, SHARED_MASK)};
constexpr LayoutStep PACKED_OUTSIDE[] = {packed_byte(0x00, 0x00, BAD_VALUE)};
constexpr LayoutStep PACKED_BITS[] = {packed_byte(0x00, 0x00, BAD_BITS)};
constexpr LayoutStep PACKED_BYTES[] = {packed_byte(0x00, 0x00, BAD_BYTES)};
constexpr LayoutStep PACKED_EMPTY[] = {packed_byte(0x00, 0x00, NO_MAPPING)};
constexpr LayoutStep PACKED_AB[] = {packed_byte(0x00, 0x00, ONE_AB)};
constexpr LayoutStep PACKED_SLOT_EIGHT[] = {packed_byte(0x00, 0x00, SLOT_EIGHT)};
constexpr LayoutStep PACKED_SLOT_REUSED[] = {packed_byte(0x00, 0x00, SLOT_REUSED)};
// Reads slot 0 before a packed byte has filled it. The next layout does fill slot 0 but asks for
// slot 9.
constexpr LayoutStep CONDITIONAL_UNSET[] = {conditional(0, 0x01, NOTHING)};
constexpr LayoutStep CONDITIONAL_SLOT_NINE[] = {packed_byte(0x00, 0x00, ONE_AB),
                                                conditional(9, 0x01, NOTHING)};
constexpr LayoutStep LENGTH_FIELD[] = {byte_length_field(0)};
constexpr LayoutStep LENGTH_PREFIX_SLOT_EIGHT[] = {byte_length_prefix(8, 0)};
// Both prefixes claim slot 0, for different fields. A slot ties one length to one body, so the
// second claim is refused.
constexpr LayoutStep LENGTH_PREFIX_REUSED[] = {byte_length_prefix(0, 0), byte_length_prefix(0, 1)};
constexpr LayoutStep LENGTH_BODY_SLOT_EIGHT[] = {byte_length_body(8, 0)};
// Slot 0 was opened by the length of field 0, yet the body names field 1. Writing it would put one
// field's length in front of another's bytes.
constexpr LayoutStep LENGTH_BODY_OTHER[] = {byte_length_prefix(0, 0), byte_length_body(0, 1)};
// A length is announced and no body follows, which can be noticed only once all the steps are
// done.
constexpr LayoutStep LENGTH_PREFIX_ONLY[] = {byte_length_prefix(0, 0)};

// Comparing the exact message pins which check speaks first as well as the refusal itself. The
// first row shows the order: nine fields are declared and none given, and the bound on the count
// is reported, not the mismatch. Eight fields are within the bound, as NAMESPACE_OPEN uses that
// many. The "no match" row offers "A" where only "a" and "b" are mapped, and the varuint row gives
// 7 bytes where integers enter as 8.
TEST(RequestEncoder, EveryLayoutAndFieldFailure) {
    BadLayoutCase cases[] = {
        {"nine fields", {NOTHING, 9}, {}, msg::FIELD_COUNT_BOUND},
        {"field count", {FIXED_1, 1}, fields(small("a"), small("b")), msg::FIELDS_MISMATCH},
        {"final body", {FINAL_THEN_MORE, 2}, fields(small("a"), small("b")), msg::BODY_NOT_FINAL},
        {"unknown kind", {UNKNOWN_KIND, 0}, {}, msg::UNSUPPORTED_STEP},
        {"index", {FIELD_3, 1}, fields(small("a")), msg::FIELD_INDEX_OUT_OF_RANGE},
        {"twice", {TWICE, 1}, fields(small("a")), msg::FIELD_ENCODED_TWICE},
        {"missing", {FIXED_1, 1}, fields(Field{}), msg::FIELD_MISSING},
        {"width", {FIXED_8, 1}, fields(small("abc")), msg::FIXED_FIELD_WIDTH},
        {"two values", {TWO_VALUES, 2}, fields(owned({1}), owned({2})), msg::SECOND_VALUE_BODY},
        {"varuint", {VARUINT, 1}, fields(small(Bytes(7))), msg::VARUINT_FIELD_WIDTH},
        {"constant overlap", {PACKED_CONSTANT, 0}, {}, msg::PACKED_CONSTANT_OVERLAP},
        {"reserved overlap", {PACKED_OVERLAP, 1}, fields(small("a")), msg::PACKED_MASKS_OVERLAP},
        {"mask overlap",
         {PACKED_SHARED_MASK, 2},
         fields(small("a"), small("b")),
         msg::PACKED_MASKS_OVERLAP},
        {"outside mask", {PACKED_OUTSIDE, 1}, fields(small("a")), msg::PACKED_VALUE_OUTSIDE_MASK},
        {"duplicate bits", {PACKED_BITS, 1}, fields(small("a")), msg::PACKED_DUPLICATE_BITS},
        {"duplicate bytes", {PACKED_BYTES, 1}, fields(small("a")), msg::PACKED_DUPLICATE_BYTES},
        {"empty mapping", {PACKED_EMPTY, 1}, fields(small("a")), msg::PACKED_NO_MAPPING},
        {"no match", {PACKED_AB, 1}, fields(small("A")), msg::PACKED_NO_MAPPING},
        {"selector 8", {PACKED_SLOT_EIGHT, 1}, fields(small("a")), msg::PACKED_SELECTOR_SLOT},
        {"selector reused",
         {PACKED_SLOT_REUSED, 2},
         fields(small("a"), small("b")),
         msg::PACKED_SELECTOR_SLOT},
        {"conditional unset", {CONDITIONAL_UNSET, 0}, {}, msg::CONDITIONAL_SELECTOR},
        {"conditional slot 9",
         {CONDITIONAL_SLOT_NINE, 1},
         fields(small("a")),
         msg::CONDITIONAL_SELECTOR},
        {"length field", {LENGTH_FIELD, 1}, fields(owned(Bytes(256))), msg::BYTE_LENGTH_TOO_LONG},
        {"prefix slot",
         {LENGTH_PREFIX_SLOT_EIGHT, 1},
         fields(small("a")),
         msg::BYTE_LENGTH_SLOT_RANGE},
        {"prefix reused",
         {LENGTH_PREFIX_REUSED, 2},
         fields(small("a"), small("b")),
         msg::BYTE_LENGTH_SLOT_TWICE},
        {"body slot", {LENGTH_BODY_SLOT_EIGHT, 1}, fields(small("a")), msg::BYTE_LENGTH_SLOT_RANGE},
        {"body other field",
         {LENGTH_BODY_OTHER, 2},
         fields(small("a"), small("b")),
         msg::BYTE_LENGTH_BODY_MISMATCH},
        {"prefix unmatched",
         {LENGTH_PREFIX_ONLY, 1},
         fields(small("a")),
         msg::BYTE_LENGTH_PREFIX_UNMATCHED},
        {"no values", {FIXED_1, 1}, {}, msg::FIELDS_MISMATCH},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request ID and opcode are 1 throughout, since the refusals depend on the layout and
        // the fields alone.
        const auto frame = encode_request_with_layout(1, 1, c.layout, c.values);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), ProtocolError(protocol_errors::InvalidFieldSequence{c.message}));
    }
}

// Uses the real layout tables, so these refusals come from the caller's fields and not from a
// broken layout. The word chosen for expiry decides whether the TTL step runs, and the TTL field
// must be present exactly when it does.
TEST(RequestEncoder, SetFieldsMustMatchTheirWordsAndMode) {
    // A TTL without explicit_ttl is a field no step encodes.
    const auto stray_ttl = encode(3, 1,
                                  fields(u64(1), small("k"), owned({1}), small("any"),
                                         small("inherit"), small("inherit"), u64(5)));
    // The word "inherit" skips the conditional TTL step, so the 5 is left over at the end.
    // Refusing it keeps a TTL from being dropped silently.
    ASSERT_FALSE(stray_ttl);
    EXPECT_EQ(stray_ttl.error(),
              ProtocolError(protocol_errors::InvalidFieldSequence{msg::FIELD_OUTSIDE_LAYOUT}));
    // explicit_ttl without a TTL.
    const auto no_ttl = encode(3, 1,
                               fields(u64(1), small("k"), owned({1}), small("any"),
                                      small("explicit_ttl"), small("inherit"), Field{}));
    // Here the conditional step does run and finds its field empty, which gives the other message.
    ASSERT_FALSE(no_ttl);
    EXPECT_EQ(no_ttl.error(),
              ProtocolError(protocol_errors::InvalidFieldSequence{msg::FIELD_MISSING}));
    // Words match exactly: no case folding.
    const auto capitals = encode(3, 1,
                                 fields(u64(1), small("k"), owned({1}), small("ANY"),
                                        small("inherit"), small("inherit"), Field{}));
    ASSERT_FALSE(capitals);
    EXPECT_EQ(capitals.error(),
              ProtocolError(protocol_errors::InvalidFieldSequence{msg::PACKED_NO_MAPPING}));
    // A 256-byte namespace name.
    const auto long_name = encode(7, 1,
                                  fields(owned(Bytes(256, 'n')), small(Bytes{0}), Field{}, Field{},
                                         Field{}, Field{}, Field{}, Field{}));
    // 255 is the largest length a single byte can state, so a name of 256 is the first to be
    // refused.
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(),
              ProtocolError(protocol_errors::InvalidFieldSequence{msg::BYTE_LENGTH_TOO_LONG}));
}

}  // namespace
}  // namespace quorvelin::protocol
