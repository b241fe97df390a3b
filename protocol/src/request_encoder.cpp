/*
 * Encodes a request as opcode, request ID and the pieces a layout describes, checking the fields
 * against that layout on the way. A short item-key request is written straight into the inline
 * header. Other requests get a direct pass that checks and writes together; if the header runs out
 * of room, a second pass plans the pieces and measures the header, and the frame is built from
 * that plan. The steps write only the length of a value body, whose bytes go last, in finish. The
 * field slots are empty on return, whether encoding worked or failed.
 */
#include "quorvelin/protocol/request_encoder.hpp"

#include <algorithm>
#include <array>

#include "quorvelin/protocol/frame_builder.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/request_layouts.hpp"
#include "quorvelin/protocol/small_vector.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::protocol {

namespace msg = request_encoder_messages;

namespace {

using Fields = std::span<std::optional<Segment>>;

std::unexpected<ProtocolError> sequence_error(std::string_view message) {
    return std::unexpected(ProtocolError(protocol_errors::InvalidFieldSequence{message}));
}

// One piece of the frame, planned before any byte is written.
struct PlannedPiece {
    enum class Kind : std::uint8_t { Constant, Inline, Field };
    Kind kind;
    // A view of the layout's own bytes, so the layout must outlive the plan.
    std::span<const std::uint8_t> constant = {};
    // A copy, because inline bytes come from locals such as an encoded length, which are gone by
    // the time the frame is assembled.
    std::array<std::uint8_t, VU128_MAX_LEN> inline_bytes{};
    std::uint8_t inline_length = 0;
    std::size_t field = 0;
};

// Checks the fields against the layout in one pass over it. Without a builder it plans the
// frame, so that the header can be sized exactly before assembly; with one it writes the
// bytes as they are checked, until the builder's header has no room left.
class RequestEncoder {
  public:
    // `id_length`: the bytes of the encoded request ID, which follows the opcode.
    RequestEncoder(std::size_t field_count, std::size_t id_length, FrameBuilder* direct = nullptr)
        : field_count_(field_count),
          frame_length_(1 + id_length),
          prefix_length_(frame_length_),
          direct_(direct) {}

    // Runs before finish, which relies on the marks, slots and lengths that the steps leave
    // behind.
    std::expected<void, ProtocolError> plan_steps(std::span<const LayoutStep> steps, Fields fields);
    std::expected<void, ProtocolError> finish(Fields fields);

    // The exact header size for assembly: opcode, request ID and the pieces up to the first
    // non-empty segment that is not small.
    std::uint64_t prefix_length() const { return prefix_length_; }
    const SmallVector<PlannedPiece, 8>& plan() const { return plan_; }
    // A direct pass ran out of header room: the builder is incomplete, and no field was
    // taken from before that (only small bytes, which are copied, go to the header).
    bool overflowed() const { return overflowed_; }

  private:
    std::expected<void, ProtocolError> plan_step(const LayoutStep& step, Fields fields);
    std::expected<void, ProtocolError> plan_packed_byte(const LayoutStep& step, Fields fields);
    std::expected<void, ProtocolError> check_field(std::uint64_t field, Fields fields);
    std::expected<void, ProtocolError> account(std::uint64_t length, bool contiguous);
    std::expected<void, ProtocolError> plan_inline(std::span<const std::uint8_t> bytes);
    std::expected<void, ProtocolError> plan_field_segment(std::size_t field, Fields fields);
    // Each piece is planned, or written at once by a direct pass.
    void add_bytes(PlannedPiece::Kind kind, std::span<const std::uint8_t> bytes);
    void add_field(std::size_t field, Fields fields);

    std::size_t field_count_;
    std::uint8_t encoded_ = 0;  // one bit per field
    // Each slot holds the index of a field whose length byte is written but whose body is still to
    // come.
    std::array<std::optional<std::uint64_t>, REQUEST_ENCODER_SLOTS> length_slots_{};
    // An entry counts only if its bit in selectors_assigned_ is set, since 0 can also be a mapped
    // value.
    std::array<std::uint8_t, REQUEST_ENCODER_SLOTS> selectors_{};
    std::uint8_t selectors_assigned_ = 0;  // one bit per selector slot
    // The field whose length has been written and whose bytes finish still has to add.
    std::optional<std::size_t> value_body_field_;
    bool final_ = false;
    // Must stay declared before prefix_length_, whose initialiser reads it.
    std::uint64_t frame_length_;
    std::uint64_t prefix_length_;
    // True until a non-empty segment that is not small is placed; from then on prefix_length_
    // stands still.
    bool open_ = true;
    SmallVector<PlannedPiece, 8> plan_;
    FrameBuilder* direct_;
    bool overflowed_ = false;
};

void RequestEncoder::add_bytes(PlannedPiece::Kind kind, std::span<const std::uint8_t> bytes) {
    if (direct_ == nullptr) {
        PlannedPiece piece{.kind = kind};
        if (kind == PlannedPiece::Kind::Constant) {
            piece.constant = bytes;
        } else {
            std::ranges::copy(bytes, piece.inline_bytes.begin());
            piece.inline_length = static_cast<std::uint8_t>(bytes.size());
        }
        plan_.push_back(piece);
        return;
    }
    // After an overflow the writes stop but the checks go on, so a bad field is still reported by
    // the direct pass.
    if (!overflowed_)
        overflowed_ = !direct_->try_append(bytes);
}

void RequestEncoder::add_field(std::size_t field, Fields fields) {
    if (direct_ == nullptr) {
        // Only the index is kept, so the field stays untouched until the frame is assembled.
        plan_.push_back(PlannedPiece{.kind = PlannedPiece::Kind::Field, .field = field});
        return;
    }
    // Small bytes are copied and stay in the field; any other form is moved in and closes
    // the header, after which nothing can overflow it.
    if (!overflowed_)
        overflowed_ = !direct_->try_push_segment(std::move(*fields[field]));
}

// Claims a field for one step: it must be in range, not yet claimed, and present. The range test
// comes first because the shift and the lookup depend on it. Indexing is in bounds because
// encode_planned has already matched the number of fields to the layout's count.
std::expected<void, ProtocolError> RequestEncoder::check_field(std::uint64_t field, Fields fields) {
    if (field >= field_count_)
        return sequence_error(msg::FIELD_INDEX_OUT_OF_RANGE);
    // Field 2 gives bit 4. The mask is eight bits wide, so it can track fields 0 to 7.
    const auto bit = static_cast<std::uint8_t>(1u << field);
    if ((encoded_ & bit) != 0)
        return sequence_error(msg::FIELD_ENCODED_TWICE);
    if (!fields[field])
        return sequence_error(msg::FIELD_MISSING);
    encoded_ |= bit;
    return {};
}

// Adds a piece to the frame length, and to the prefix while the header is open. From 2 bytes of
// opcode and ID, a small 8-byte field makes both 10; a 1000-byte shared segment then makes the
// frame 1010 and leaves the prefix at 10; a later length byte makes the frame 1011 and again
// leaves the prefix.
std::expected<void, ProtocolError> RequestEncoder::account(std::uint64_t length, bool contiguous) {
    if (__builtin_add_overflow(frame_length_, length, &frame_length_)) {
        return std::unexpected(protocol_errors::FrameLengthOverflow{});
    }
    if (open_ && contiguous && __builtin_add_overflow(prefix_length_, length, &prefix_length_)) {
        return std::unexpected(protocol_errors::FrameLengthOverflow{});
    }
    return {};
}

std::expected<void, ProtocolError> RequestEncoder::plan_inline(
    std::span<const std::uint8_t> bytes) {
    if (auto accounted = account(bytes.size(), true); !accounted)
        return accounted;
    add_bytes(PlannedPiece::Kind::Inline, bytes);
    return {};
}

std::expected<void, ProtocolError> RequestEncoder::plan_field_segment(std::size_t field,
                                                                      Fields fields) {
    // The size and form are read before add_field, which may move the segment away in a direct
    // pass.
    const Segment& segment = *fields[field];
    const auto length = segment.size();
    const bool small = segment.form() == SegmentForm::SmallBytes;
    if (auto accounted = account(length, small); !accounted)
        return accounted;
    // An empty segment leaves the header open, just as the builder drops it without closing. The
    // two must agree, or the planned header size would be wrong.
    if (!small && length > 0)
        open_ = false;
    add_field(field, fields);
    return {};
}

std::expected<void, ProtocolError> RequestEncoder::plan_steps(std::span<const LayoutStep> steps,
                                                              Fields fields) {
    for (const auto& step : steps) {
        // Tested before each step, so a final value body must be the last step. The flag is shared
        // with nested steps, so one inside a conditional also ends the outer list.
        if (final_)
            return sequence_error(msg::BODY_NOT_FINAL);
        if (auto planned = plan_step(step, fields); !planned)
            return planned;
    }
    return {};
}

std::expected<void, ProtocolError> RequestEncoder::plan_step(const LayoutStep& step,
                                                             Fields fields) {
    // The meaning of a and b depends on the kind. For a fixed field a is the field and b its
    // width; for a byte-length prefix or body a is the slot and b the field.
    switch (step.kind) {
        case LayoutStepKind::FixedField: {
            if (auto checked = check_field(step.a, fields); !checked)
                return checked;
            if (fields[step.a]->size() != step.b)
                return sequence_error(msg::FIXED_FIELD_WIDTH);
            return plan_field_segment(step.a, fields);
        }
        case LayoutStepKind::FinalValueBody:
        case LayoutStepKind::ValueBody: {
            // There is one place to remember a body, and its bytes end the frame, so a second one
            // is refused.
            if (value_body_field_)
                return sequence_error(msg::SECOND_VALUE_BODY);
            if (auto checked = check_field(step.a, fields); !checked)
                return checked;
            const auto length = fields[step.a]->size();
            if (length > MAX_PAYLOAD_LEN) {
                return std::unexpected(
                    ProtocolError(protocol_errors::ValueTooLarge{length, MAX_PAYLOAD_LEN}));
            }
            value_body_field_ = step.a;
            if (step.kind == LayoutStepKind::FinalValueBody)
                final_ = true;
            // Only the length goes here. The bytes follow after all the steps, even if more steps
            // come in between.
            return plan_inline(encode_vu128(length).view());
        }
        case LayoutStepKind::VaruintField: {
            if (auto checked = check_field(step.a, fields); !checked)
                return checked;
            const auto bytes = fields[step.a]->bytes();
            if (bytes.size() != 8)
                return sequence_error(msg::VARUINT_FIELD_WIDTH);
            // The field is read as eight big-endian bytes and sent as a vu128 instead. Final bytes
            // 0x01 0x2c after six zeros give (1 << 8) | 0x2c = 300.
            std::uint64_t value = 0;
            for (const auto byte : bytes)
                value = (value << 8) | byte;
            return plan_inline(encode_vu128(value).view());
        }
        case LayoutStepKind::PackedByte:
            return plan_packed_byte(step, fields);
        case LayoutStepKind::Conditional: {
            // The selector must have been set by an earlier packed byte. The range test comes
            // first because it guards the shift.
            if (step.a >= REQUEST_ENCODER_SLOTS || (selectors_assigned_ & (1u << step.a)) == 0) {
                return sequence_error(msg::CONDITIONAL_SELECTOR);
            }
            // The skipped steps claim no fields, so finish rejects the request if a field used
            // only there is present.
            if (selectors_[step.a] != step.p1)
                return {};
            return plan_steps(step.nested, fields);
        }
        case LayoutStepKind::ConstantBytes: {
            if (auto accounted = account(step.constant.size(), true); !accounted) {
                return accounted;
            }
            // Kept as a view in a plan, and copied at once in a direct pass.
            add_bytes(PlannedPiece::Kind::Constant, step.constant);
            return {};
        }
        case LayoutStepKind::ByteLengthField: {
            if (auto checked = check_field(step.a, fields); !checked)
                return checked;
            const auto length = fields[step.a]->size();
            // The length has to fit in one byte: a 5-byte field is written as 0x05 and then its
            // bytes.
            if (length > 255)
                return sequence_error(msg::BYTE_LENGTH_TOO_LONG);
            const std::uint8_t length_byte[] = {static_cast<std::uint8_t>(length)};
            if (auto planned = plan_inline(length_byte); !planned)
                return planned;
            return plan_field_segment(step.a, fields);
        }
        case LayoutStepKind::ByteLengthPrefix: {
            if (auto checked = check_field(step.b, fields); !checked)
                return checked;
            const auto length = fields[step.b]->size();
            if (length > 255)
                return sequence_error(msg::BYTE_LENGTH_TOO_LONG);
            if (step.a >= REQUEST_ENCODER_SLOTS)
                return sequence_error(msg::BYTE_LENGTH_SLOT_RANGE);
            if (length_slots_[step.a])
                return sequence_error(msg::BYTE_LENGTH_SLOT_TWICE);
            // The length goes out now and the body in a later step; the slot ties the two
            // together.
            length_slots_[step.a] = step.b;
            const std::uint8_t length_byte[] = {static_cast<std::uint8_t>(length)};
            return plan_inline(length_byte);
        }
        case LayoutStepKind::ByteLengthBody: {
            if (step.a >= REQUEST_ENCODER_SLOTS)
                return sequence_error(msg::BYTE_LENGTH_SLOT_RANGE);
            // An empty slot never equals a field index, so this also catches a body that comes
            // before its prefix.
            if (length_slots_[step.a] != step.b) {
                return sequence_error(msg::BYTE_LENGTH_BODY_MISMATCH);
            }
            // Frees the slot for another pair and shows finish that this prefix was matched.
            length_slots_[step.a].reset();
            // check_field cannot be used here: the prefix step already claimed the field, so it
            // would report the field as encoded twice.
            if (step.b >= fields.size() || !fields[step.b]) {
                return sequence_error(msg::FIELD_INDEX_OUT_OF_RANGE);
            }
            return plan_field_segment(step.b, fields);
        }
    }
    return sequence_error(msg::UNSUPPORTED_STEP);
}

// Builds one byte from constant bits and the mapped values of several fields, and stores each
// mapped value as a selector for later conditionals. With reserved 0xc0, constant 0x01 and a mask
// of 0x06, a field mapped to 0x04 gives the byte 0x05.
std::expected<void, ProtocolError> RequestEncoder::plan_packed_byte(const LayoutStep& step,
                                                                    Fields fields) {
    const std::uint8_t reserved = step.p1;
    const std::uint8_t constant = step.p2;
    if ((reserved & constant) != 0)
        return sequence_error(msg::PACKED_CONSTANT_OVERLAP);
    // Starting with the reserved and constant bits keeps each descriptor's mask off them; adding
    // each mask then keeps descriptors off one another. In the example above, used goes from 0xc1
    // to 0xc7.
    std::uint8_t used = reserved | constant;
    std::uint8_t byte = constant;
    for (const auto& descriptor : step.descriptors) {
        if ((descriptor.mask & used) != 0)
            return sequence_error(msg::PACKED_MASKS_OVERLAP);
        used |= descriptor.mask;
        if (auto checked = check_field(descriptor.field, fields); !checked)
            return checked;
        if (descriptor.mappings.empty())
            return sequence_error(msg::PACKED_NO_MAPPING);

        const auto value = fields[descriptor.field]->bytes();
        const auto matches = [&](std::string_view canonical) {
            // The cast matters where char is signed: without it, byte 0x80 would be compared with
            // -128 and never match.
            return std::ranges::equal(value, canonical, [](std::uint8_t a, char b) {
                return a == static_cast<std::uint8_t>(b);
            });
        };
        std::optional<std::uint8_t> matched;
        // All mappings are examined even after a match, so a faulty table is reported whatever
        // value the field holds. As the canonical texts must differ, at most one can match.
        for (std::size_t i = 0; i < descriptor.mappings.size(); ++i) {
            const auto& entry = descriptor.mappings[i];
            if ((entry.bits & ~descriptor.mask) != 0) {
                return sequence_error(msg::PACKED_VALUE_OUTSIDE_MASK);
            }
            for (std::size_t j = 0; j < i; ++j) {
                if (descriptor.mappings[j].bits == entry.bits) {
                    return sequence_error(msg::PACKED_DUPLICATE_BITS);
                }
                if (descriptor.mappings[j].canonical == entry.canonical) {
                    return sequence_error(msg::PACKED_DUPLICATE_BYTES);
                }
            }
            if (!matched && matches(entry.canonical))
                matched = entry.bits;
        }
        if (!matched)
            return sequence_error(msg::PACKED_NO_MAPPING);

        const auto slot = descriptor.selector_slot;
        // Each descriptor needs a slot of its own, since a second write would change what later
        // conditionals test.
        if (slot >= REQUEST_ENCODER_SLOTS || (selectors_assigned_ & (1u << slot)) != 0) {
            return sequence_error(msg::PACKED_SELECTOR_SLOT);
        }
        selectors_[slot] = *matched;
        selectors_assigned_ |= static_cast<std::uint8_t>(1u << slot);
        byte |= *matched;
    }
    const std::uint8_t packed[] = {byte};
    return plan_inline(packed);
}

// Makes the checks that need all steps done, then adds the value body's bytes at the end of the
// frame.
std::expected<void, ProtocolError> RequestEncoder::finish(Fields fields) {
    if (std::ranges::any_of(length_slots_, [](const auto& slot) { return slot.has_value(); })) {
        return sequence_error(msg::BYTE_LENGTH_PREFIX_UNMATCHED);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // A field that is present but unclaimed would be lost silently, so it is an error. An
        // absent field that no step asked for is fine.
        if (fields[i] && (encoded_ & (1u << i)) == 0) {
            return sequence_error(msg::FIELD_OUTSIDE_LAYOUT);
        }
    }
    if (value_body_field_) {
        const auto field = *value_body_field_;
        if (field >= fields.size() || !fields[field]) {
            return sequence_error(msg::FIELD_INDEX_OUT_OF_RANGE);
        }
        // The field was claimed when its length was written, so it is placed directly, without
        // check_field.
        if (auto planned = plan_field_segment(field, fields); !planned)
            return planned;
    }
    // The limit covers the whole frame, opcode and request ID included.
    if (frame_length_ > MAX_REQUEST_FRAME_LEN) {
        return std::unexpected(
            protocol_errors::ValueTooLarge{frame_length_, MAX_REQUEST_FRAME_LEN});
    }
    return {};
}

// Encodes through the layout, first directly and then, if the header overflows, from a plan. After
// an error the frame may hold part of a request and must not be sent.
std::expected<void, ProtocolError> encode_planned(OutgoingFrame& frame, std::uint64_t request_id,
                                                  std::uint8_t opcode, const RequestLayout& layout,
                                                  Fields fields) {
    if (layout.field_count > MAX_REQUEST_FIELDS)
        return sequence_error(msg::FIELD_COUNT_BOUND);
    // Lets check_field's test against the layout's count also guard the indexing of the fields.
    if (fields.size() != layout.field_count)
        return sequence_error(msg::FIELDS_MISMATCH);

    const Vu128Encoding id = encode_vu128(request_id);
    const std::uint8_t opcode_byte[] = {opcode};
    {
        // Most headers fit the inline room the builder has anyway: written as the layout is
        // checked. Only a longer one is planned first, to be sized exactly.
        FrameBuilder builder(frame, OUTGOING_HEADER_INLINE_MAX);
        if (!builder.try_append(opcode_byte) || !builder.try_append(id.view()))
            internal_fault("opcode and request ID fit an inline header");
        RequestEncoder encoder(layout.field_count, id.length, &builder);
        if (auto checked = encoder.plan_steps(layout.steps, fields); !checked) {
            return std::unexpected(checked.error());
        }
        if (auto finished = encoder.finish(fields); !finished) {
            return std::unexpected(finished.error());
        }
        // Tested only after finish, because the value body can overflow the header too.
        if (!encoder.overflowed())
            return std::move(builder).finish_in_place();
    }

    // A fresh encoder is needed, since the first one has already claimed fields and filled its
    // slots.
    RequestEncoder encoder(layout.field_count, id.length);
    if (auto planned = encoder.plan_steps(layout.steps, fields); !planned) {
        return std::unexpected(planned.error());
    }
    if (auto finished = encoder.finish(fields); !finished) {
        return std::unexpected(finished.error());
    }

    // The planned prefix is the exact room the appends before the first non-small segment need.
    FrameBuilder builder(frame, encoder.prefix_length());
    if (auto appended = builder.append(opcode_byte); !appended) {
        return std::unexpected(appended.error());
    }
    if (auto appended = builder.append(id.view()); !appended) {
        return std::unexpected(appended.error());
    }
    for (const auto& piece : encoder.plan()) {
        std::expected<void, ProtocolError> added;
        switch (piece.kind) {
            case PlannedPiece::Kind::Constant:
                added = builder.append(piece.constant);
                break;
            case PlannedPiece::Kind::Inline:
                added = builder.append(std::span(piece.inline_bytes.data(), piece.inline_length));
                break;
            case PlannedPiece::Kind::Field: {
                auto& slot = fields[piece.field];
                if (!slot)
                    internal_fault("request field passed preflight");
                added = builder.push_segment(std::move(*slot));
                // Small bytes are copied rather than moved out, so the slot is emptied here for
                // either form.
                slot.reset();
                break;
            }
        }
        if (!added)
            return std::unexpected(added.error());
    }
    return std::move(builder).finish_in_place();
}

// GET and DELETE, every read's request: a namespace ID and a short item ID, both copies,
// written straight into the inline header. Exactly what the layout's pass writes for them;
// false, nothing written, for any other shape, which takes that pass.
bool encode_item_key_inline(OutgoingFrame& frame, std::uint64_t request_id, std::uint8_t opcode,
                            const RequestLayout& layout, Fields fields) {
    // The step table is recognised by its address, so an equal copy of it takes the layout's pass
    // instead.
    if (layout.steps.data() != request_layout_data::ITEM_KEY_STEPS || fields.size() != 2 ||
        !fields[0] || !fields[1] || fields[0]->form() != SegmentForm::SmallBytes ||
        fields[1]->form() != SegmentForm::SmallBytes) {
        return false;
    }
    const std::span<const std::uint8_t> namespace_id = fields[0]->bytes();
    const std::span<const std::uint8_t> item_id = fields[1]->bytes();
    const Vu128Encoding id = encode_vu128(request_id);
    // The sum is opcode, request ID, namespace ID, length byte and item ID: a one-byte request ID
    // and a 16-byte item ID make 1 + 1 + 8 + 1 + 16 = 27. It is tested before the frame is
    // touched, so that returning false leaves nothing behind.
    if (namespace_id.size() != 8 ||
        1 + id.length + namespace_id.size() + 1 + item_id.size() > OUTGOING_HEADER_INLINE_MAX) {
        return false;
    }
    // Laid out here and appended at once: one append rather than one per piece.
    std::array<std::uint8_t, OUTGOING_HEADER_INLINE_MAX> header{};
    auto end = header.begin();
    *end++ = opcode;
    end = std::ranges::copy(id.view(), end).out;
    end = std::ranges::copy(namespace_id, end).out;
    *end++ = static_cast<std::uint8_t>(item_id.size());
    end = std::ranges::copy(item_id, end).out;
    FrameBuilder builder(frame, OUTGOING_HEADER_INLINE_MAX);
    // Finishing is needed even without segments, because it sets the frame's total length.
    if (!builder.try_append(std::span(header.begin(), end)) ||
        !std::move(builder).finish_in_place()) {
        internal_fault("an item key request fits an inline header");
    }
    return true;
}

}  // namespace

std::expected<void, ProtocolError> encode_request_with_layout_into(
    OutgoingFrame& frame, std::uint64_t request_id, std::uint8_t opcode,
    const RequestLayout& layout, std::span<std::optional<Segment>> fields) {
    // Starts out as success, which is the result when the inline path handles the request.
    std::expected<void, ProtocolError> encoded;
    if (!encode_item_key_inline(frame, request_id, opcode, layout, fields))
        encoded = encode_planned(frame, request_id, opcode, layout, fields);
    // Done on failure as well, so a caller cannot retry with the same slots and has to fill them
    // again.
    for (auto& field : fields)
        field.reset();
    return encoded;
}

std::expected<OutgoingFrame, ProtocolError> encode_request_with_layout(
    std::uint64_t request_id, std::uint8_t opcode, const RequestLayout& layout,
    std::span<std::optional<Segment>> fields) {
    // The frame is created inside the result, so it is encoded in place and needs no move
    // afterwards.
    std::expected<OutgoingFrame, ProtocolError> frame(std::in_place);
    if (auto encoded = encode_request_with_layout_into(*frame, request_id, opcode, layout, fields);
        !encoded) {
        // Replaces the partly built frame with the error.
        frame = std::unexpected(std::move(encoded.error()));
    }
    return frame;
}

}  // namespace quorvelin::protocol
