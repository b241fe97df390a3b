// The request encoder. With the operations' own layouts, every frame it writes is read
// back by a decoder written here from the layout format alone and must give back the
// fields it was given. With layouts made up from the input, it must refuse or encode,
// never crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvelin/protocol/request_encoder.hpp"
#include "quorvelin/protocol/request_layouts.hpp"
#include "quorvelin/protocol/vu128.hpp"

using namespace quorvelin::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Field = std::optional<Segment>;

// Every word a packed field of the operations knows, and a few it does not.
constexpr std::string_view kWords[] = {"any",
                                       "if_absent",
                                       "if_present",
                                       "inherit",
                                       "no_expiry",
                                       "explicit_ttl",
                                       "evictable",
                                       "eviction_protected",
                                       "no_expiry",
                                       "fixed_ttl",
                                       "disallowed",
                                       "allowed",
                                       std::string_view("\x00", 1),
                                       std::string_view("\x01", 1),
                                       "",
                                       "unknown"};

// Draws the bytes of one field. The four sources aim at different step kinds: a word can match a
// packed mapping's canonical text, eight bytes is the form a varuint field reads back as, and up
// to 300 bytes goes past the 255 that a single length byte can announce. ConsumeBytes hands out
// fewer bytes when the input runs low, so each length here is an upper bound.
Bytes field_bytes(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const auto word =
                kWords[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
            return Bytes(word.begin(), word.end());
        }
        case 1:
            return input.ConsumeBytes<std::uint8_t>(8);
        case 2:
            return input.ConsumeBytes<std::uint8_t>(
                input.ConsumeIntegralInRange<std::size_t>(0, 300));
        default:
            return input.ConsumeBytes<std::uint8_t>(
                input.ConsumeIntegralInRange<std::size_t>(0, 40));
    }
}

// A field in one of the segment forms the encoder treats differently.
Field make_field(FuzzedDataProvider& input, const Bytes& bytes) {
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return Segment::from_slice(bytes);
        case 1:
            return Segment::owned(bytes);
        // The field sits inside a larger buffer: for the bytes 01 02 the buffer is EE EE EE 01 02
        // EE with the range 3 to 5. An encoder that ignored either end of the range would put an
        // EE into the frame, and the read-back comparison would show it.
        default: {
            Bytes padded(3, 0xEE);
            padded.insert(padded.end(), bytes.begin(), bytes.end());
            padded.push_back(0xEE);
            return Segment::owned_range(std::move(padded), 3, 3 + bytes.size());
        }
    }
}

// Reads a frame the way a server would, from the layout's description only.
class FrameReader {
  public:
    // Keeps a view of the frame, not a copy, so the frame's bytes must outlive the reader. All
    // fields start absent.
    FrameReader(std::span<const std::uint8_t> frame, std::size_t field_count)
        : frame_(frame), fields_(field_count) {}

    // Good for one call per reader, since the position, fields and slots are not reset. Opcode and
    // request ID are checked first because they precede what the layout's steps describe.
    bool read(std::uint8_t opcode, std::uint64_t request_id, const RequestLayout& layout) {
        const auto op = take(1);
        if (!op || (*op)[0] != opcode)
            return false;
        const auto id = varuint();
        if (!id || *id != request_id)
            return false;
        if (!steps(layout.steps))
            return false;
        // A value's length stands where its step is, but its bytes come after everything the steps
        // wrote, so they can be taken only once all steps have run.
        if (value_field_) {
            const auto value = take(static_cast<std::size_t>(value_length_));
            if (!value)
                return false;
            fields_[*value_field_] = Bytes(value->begin(), value->end());
        }
        // Bytes left over are a failure too: the layout must account for the whole frame.
        return position_ == frame_.size();
    }

    const std::vector<std::optional<Bytes>>& fields() const { return fields_; }

  private:
    // Relies on position_ never passing the frame's end, so the subtraction cannot wrap, whereas
    // adding a huge decoded length to position_ could. A length of 0 at the very end gives an
    // empty run, not a failure.
    std::optional<std::span<const std::uint8_t>> take(std::size_t length) {
        if (frame_.size() - position_ < length)
            return std::nullopt;
        const auto run = frame_.subspan(position_, length);
        position_ += length;
        return run;
    }
    // The decoder answers with an error or with "incomplete"; in a finished frame both mean a bad
    // frame, so both become nullopt.
    std::optional<std::uint64_t> varuint() {
        const auto decoded = decode_vu128(frame_.subspan(position_), "read back");
        if (!decoded || !decoded->has_value())
            return std::nullopt;
        position_ += (*decoded)->length;
        return (*decoded)->value;
    }
    // Each field may be set once. A second write through here fails instead of hiding the first.
    bool set(std::uint64_t field, std::span<const std::uint8_t> bytes) {
        if (field >= fields_.size() || fields_[field])
            return false;
        fields_[field] = Bytes(bytes.begin(), bytes.end());
        return true;
    }

    bool steps(std::span<const LayoutStep> list) {
        for (const auto& step : list) {
            if (!one(step))
                return false;
        }
        return true;
    }

    bool one(const LayoutStep& step) {
        switch (step.kind) {
            // Here b is the length and a the field.
            case LayoutStepKind::FixedField: {
                const auto run = take(static_cast<std::size_t>(step.b));
                return run && set(step.a, *run);
            }
            // Only the length is consumed here; read() takes the body later. Because the body runs
            // after all steps, a frame has room for one value, and a second value step fails.
            case LayoutStepKind::FinalValueBody:
            case LayoutStepKind::ValueBody: {
                const auto length = varuint();
                if (!length || value_field_)
                    return false;
                value_field_ = step.a;
                value_length_ = *length;
                return true;
            }
            case LayoutStepKind::VaruintField: {
                const auto value = varuint();
                if (!value)
                    return false;
                // Widens the integer to eight big-endian bytes, the form in which the field was
                // given. For 300 (0x012C), byte 7 gets 0x2C, byte 6 gets 0x01 and the rest stay 0.
                std::array<std::uint8_t, 8> big_endian{};
                for (int i = 7; i >= 0; --i)
                    big_endian[static_cast<std::size_t>(i)] =
                        static_cast<std::uint8_t>(*value >> (8 * (7 - i)));
                return set(step.a, big_endian);
            }
            case LayoutStepKind::PackedByte: {
                const auto byte = take(1);
                // Bits in p1 must be clear and bits in p2 set. With p1 0xC0 and p2 0x01, 0x05
                // passes, 0x41 fails on the first test and 0x02 on the second.
                if (!byte || ((*byte)[0] & step.p1) != 0 || ((*byte)[0] & step.p2) != step.p2)
                    return false;
                for (const auto& descriptor : step.descriptors) {
                    // Masked but not shifted: mask 0x0C on byte 0x05 gives 0x04, so a mapping's
                    // bits and a Conditional's p1 are compared in place.
                    const std::uint8_t bits = (*byte)[0] & descriptor.mask;
                    const PackedMapping* found = nullptr;
                    for (const auto& mapping : descriptor.mappings) {
                        if (mapping.bits == bits)
                            found = &mapping;
                    }
                    if (found == nullptr || !set(descriptor.field, bytes_of(found->canonical)))
                        return false;
                    // Remembered for later Conditional steps, which is why a packed byte has to
                    // come before the steps that depend on it.
                    selectors_[descriptor.selector_slot] = bits;
                }
                return true;
            }
            case LayoutStepKind::Conditional:
                // A selector that does not match is a success that reads nothing. The skipped
                // fields stay absent, so the final comparison also demands that they were not
                // given.
                return selectors_[step.a] != step.p1 || steps(step.nested);
            case LayoutStepKind::ConstantBytes: {
                const auto run = take(step.constant.size());
                return run && std::ranges::equal(*run, step.constant);
            }
            case LayoutStepKind::ByteLengthField: {
                const auto length = take(1);
                if (!length)
                    return false;
                const auto run = take((*length)[0]);
                return run && set(step.a, *run);
            }
            case LayoutStepKind::ByteLengthPrefix: {
                const auto length = take(1);
                if (!length)
                    return false;
                lengths_[step.a] = (*length)[0];
                return true;
            }
            // The operands differ from the other field steps: a is the slot the prefix step
            // filled, b the field.
            case LayoutStepKind::ByteLengthBody: {
                const auto run = take(lengths_[step.a]);
                return run && set(step.b, *run);
            }
        }
        // Reached by a step kind without a case above, which counts as a failed read.
        return false;
    }

    static std::span<const std::uint8_t> bytes_of(std::string_view text) {
        return quorvelin::fuzz::bytes_of(text);
    }

    std::span<const std::uint8_t> frame_;
    std::size_t position_ = 0;
    std::vector<std::optional<Bytes>> fields_;
    std::array<std::uint8_t, REQUEST_ENCODER_SLOTS> selectors_{};
    std::array<std::uint8_t, REQUEST_ENCODER_SLOTS> lengths_{};
    // Also serves as the flag that a value step was seen.
    std::optional<std::uint64_t> value_field_;
    std::uint64_t value_length_ = 0;
};

void operation_layouts(FuzzedDataProvider& input) {
    // The lookup's result is dereferenced unchecked, so this range must cover only opcodes that
    // have a layout.
    const auto opcode = input.ConsumeIntegralInRange<std::uint8_t>(1, 9);
    const RequestLayout& layout = *request_layout_for_opcode(opcode);
    const auto request_id = input.ConsumeIntegral<std::uint64_t>();
    std::vector<std::optional<Bytes>> given(layout.field_count);
    std::vector<Field> fields(layout.field_count);
    // The bytes are kept in given because encoding empties fields, and the comparison at the end
    // needs them.
    for (std::size_t i = 0; i < layout.field_count; ++i) {
        if (!input.ConsumeBool())
            continue;
        given[i] = field_bytes(input);
        fields[i] = make_field(input, *given[i]);
    }
    const auto frame = encode_request_with_layout(request_id, opcode, layout, fields);
    // Stands before the early return so that it covers refusals as well as successes.
    for (const auto& field : fields)
        FUZZ_CHECK(!field.has_value());  // consumed either way
    // A refusal is a valid outcome, as random fields often do not fit the layout.
    if (!frame)
        return;
    const auto bytes = outgoing_frame_bytes(*frame);
    FUZZ_CHECK(bytes.size() == frame->total_length());
    FUZZ_CHECK(bytes.size() <= MAX_REQUEST_FRAME_LEN);
    FrameReader reader(bytes, layout.field_count);
    FUZZ_CHECK(reader.read(opcode, request_id, layout));
    // An absent field and a present but empty one compare as different, so the frame must preserve
    // that distinction too.
    FUZZ_CHECK(reader.fields() == given);
}

// Made-up layouts: any step kind (also the refused ones), out-of-range fields and slots,
// overlapping masks, mappings outside their masks, nesting.
struct MadeUpLayout {
    // A step holds only spans, so these lists own what it points at. They must outlive the layout,
    // and an inner list must not grow once a span to it exists.
    std::vector<std::vector<LayoutStep>> step_lists;
    std::vector<std::vector<PackedFieldDescriptor>> descriptor_lists;
    std::vector<std::vector<PackedMapping>> mapping_lists;
    std::vector<Bytes> constants;
};

// Ambiguous on purpose in both directions: "a" has two bit patterns, and "b" and "e" share 0x01.
constexpr PackedMapping kMappingPool[] = {{"a", 0x00}, {"b", 0x01}, {"c", 0x02}, {"d", 0x04},
                                          {"a", 0x08}, {"e", 0x01}, {"f", 0x80}};

// Builds one list and returns a view into storage. Nesting stops at depth 3, where a Conditional
// keeps an empty nested list, so recursion is bounded whatever the input.
std::span<const LayoutStep> made_up_steps(FuzzedDataProvider& input, MadeUpLayout& layout,
                                          int depth) {
    std::vector<LayoutStep> steps;
    const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
        LayoutStep step{.kind =
                            static_cast<LayoutStepKind>(input.ConsumeIntegralInRange<int>(0, 17))};
        step.p1 = input.ConsumeIntegral<std::uint8_t>();
        step.p2 = input.ConsumeIntegral<std::uint8_t>();
        step.a = input.ConsumeIntegralInRange<std::uint64_t>(0, 10);
        step.b = input.ConsumeIntegralInRange<std::uint64_t>(0, 10);
        // The small range lands on or just past real fields and slots; this sometimes replaces it
        // with any 64-bit value.
        if (input.ConsumeBool())
            step.a = input.ConsumeIntegral<std::uint64_t>();
        if (step.kind == LayoutStepKind::PackedByte) {
            std::vector<PackedFieldDescriptor> descriptors;
            const auto n = input.ConsumeIntegralInRange<std::size_t>(0, 4);
            for (std::size_t d = 0; d < n; ++d) {
                std::vector<PackedMapping> mappings;
                const auto m = input.ConsumeIntegralInRange<std::size_t>(0, 4);
                for (std::size_t k = 0; k < m; ++k)
                    mappings.push_back(kMappingPool[input.ConsumeIntegralInRange<std::size_t>(
                        0, std::size(kMappingPool) - 1)]);
                // Stored before the span is taken, since the local vector dies at the end of this
                // pass.
                layout.mapping_lists.push_back(std::move(mappings));
                descriptors.push_back(
                    {.field = input.ConsumeIntegralInRange<std::uint64_t>(0, 9),
                     .mask = input.ConsumeIntegral<std::uint8_t>(),
                     .selector_slot = input.ConsumeIntegralInRange<std::uint64_t>(0, 9),
                     .mappings = layout.mapping_lists.back()});
            }
            layout.descriptor_lists.push_back(std::move(descriptors));
            step.descriptors = layout.descriptor_lists.back();
        } else if (step.kind == LayoutStepKind::Conditional && depth < 3) {
            step.nested = made_up_steps(input, layout, depth + 1);
        } else if (step.kind == LayoutStepKind::ConstantBytes) {
            layout.constants.push_back(
                input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 80)));
            step.constant = layout.constants.back();
        }
        steps.push_back(step);
    }
    // Moved in only when complete. Nested calls have appended their own lists by then, so back()
    // is this one.
    layout.step_lists.push_back(std::move(steps));
    return layout.step_lists.back();
}

void made_up_layouts(FuzzedDataProvider& input) {
    MadeUpLayout storage;
    // The spans point into the inner vectors' buffers, which growing the outer lists
    // moves without reallocating.
    const auto steps = made_up_steps(input, storage, 0);
    const auto field_count = input.ConsumeIntegralInRange<std::size_t>(0, 9);
    const RequestLayout layout{steps, field_count};
    // Half the draws may give a field count that disagrees with the layout's.
    std::vector<Field> fields(
        input.ConsumeBool() ? field_count : input.ConsumeIntegralInRange<std::size_t>(0, 9));
    for (auto& field : fields) {
        if (input.ConsumeBool())
            field = make_field(input, field_bytes(input));
    }
    const auto frame =
        encode_request_with_layout(input.ConsumeIntegral<std::uint64_t>(),
                                   input.ConsumeIntegral<std::uint8_t>(), layout, fields);
    // Only the size is checked: with mappings that share bits, a frame need not read back to one
    // set of fields.
    if (frame)
        FUZZ_CHECK(outgoing_frame_bytes(*frame).size() == frame->total_length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Three of four values go to the real layouts. An exhausted provider returns the range's
    // minimum, so empty input takes the made-up path with no steps and no fields.
    if (input.ConsumeIntegralInRange<int>(0, 3) != 0)
        operation_layouts(input);
    else
        made_up_layouts(input);
    return 0;
}
