/*
 * Decodes one complete CBOR document into a StructuredValue tree without recursion, keeping the
 * open containers on an explicit stack. The loop in run reads one head at a time: read_head builds
 * a scalar straight into slot, while an array or map comes back as a count that open turns into a
 * stack frame. After a scalar or an empty container, placed counts the child off its parent and
 * folds finished containers upwards until the root is filled. String lengths and container counts
 * are held against the limits and charged to the budget before memory is reserved for them. The
 * first error ends the decode.
 */
#include <cstring>
#include <optional>

#include "cbor_support.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/value/cbor_codec.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::value {

namespace {

using namespace detail;
namespace sve = structured_value_errors;
using enum StructuredValueLimitKind;

// Fixed rates charged for a non-empty container, an array item and a map entry, on top of what
// strings and integers cost. An array of 10 items is charged 112 + 10 * 32 = 432 before its first
// item is read.
constexpr std::uint64_t STACK_ENTRY_CHARGE = 112;
constexpr std::uint64_t ARRAY_ITEM_CHARGE = 32;
constexpr std::uint64_t MAP_ENTRY_CHARGE = 64;

// What a head introduces: a scalar (already placed where it belongs) or a container.
struct Head {
    enum class Kind : std::uint8_t { Scalar, Array, Map } kind;
    std::uint64_t count = 0;
};

// One open container on the decode stack.
struct Frame {
    bool is_map = false;
    bool key_placed = false;      // the last entry has its key and waits for its value
    std::uint64_t remaining = 0;  // children still to come (keys and values for a map)
    StructuredValue::Array items;
    StructuredValue::Map entries;
    // Set up by open for maps alone; placed uses it to find duplicate keys by entry position.
    KeyIndex index;
};

// Holds the state of one decode. Nothing resets position_, stack_ or root_, so an object serves a
// single run, and the input and limits it refers to must outlive it.
class Decoder {
  public:
    Decoder(std::span<const std::uint8_t> input, const StructuredValueLimits& limits,
            std::uint64_t allocation_limit, AllocationBudget& budget)
        : input_(input), limits_(limits), charger_(allocation_limit, budget) {}

    std::expected<StructuredValue, StructuredValueError> run();

  private:
    std::expected<std::uint64_t, StructuredValueError> read_argument(std::uint64_t at,
                                                                     std::uint8_t additional);
    std::expected<Head, StructuredValueError> read_head();
    // Each reads one scalar and, when it is sound, builds it in place (see slot).
    Status read_string(std::uint64_t at, std::uint64_t length, bool text);
    Status read_bignum(std::uint64_t at, std::uint64_t tag);
    Status read_simple(std::uint64_t at, std::uint8_t additional);
    Status make_integer(std::vector<std::uint8_t> magnitude, bool negative);
    Status open(bool is_map, std::uint64_t count);
    // Where the next child goes: the root, the next array item, the next map entry's key
    // or the waiting entry's value. Building children in place spares a move per node;
    // the room is already reserved, so this never allocates.
    StructuredValue& slot();
    // Accounts for the child just placed: checks a map key, and closes every container
    // the child completes, placing each in its parent.
    Status placed();

    std::span<const std::uint8_t> input_;
    const StructuredValueLimits& limits_;
    Charger charger_;
    std::uint64_t position_ = 0;
    std::vector<Frame> stack_;  // innermost last
    std::uint64_t height_ = 0;
    std::optional<StructuredValue> root_;
};

// Reads the argument of the head at offset at and, on success, moves position_ past it. The caller
// must have checked that at lies inside the input, or the subtraction below would wrap.
std::expected<std::uint64_t, StructuredValueError> Decoder::read_argument(std::uint64_t at,
                                                                          std::uint8_t additional) {
    if (additional < 24) {
        position_ = at + 1;
        return additional;
    }
    if (additional >= 28) {
        if (additional == 31) {
            return fail(sve::IndefiniteLength{at});
        }
        return fail(sve::InvalidEncoding{at, sve::INVALID_ADDITIONAL_INFORMATION});
    }
    // 24 to 27 select 1, 2, 4 or 8 big-endian bytes: for 25 the width is 1 << 1 = 2, and 01 00
    // gives 256. Longer forms than needed are accepted, so 18 05 reads as 5.
    const std::uint64_t width = std::uint64_t{1} << (additional - 24);
    if (input_.size() - (at + 1) < width) {
        return fail(sve::Truncated{at + 1});
    }
    std::uint64_t argument = 0;
    for (std::uint64_t i = 0; i < width; ++i) {
        argument = (argument << 8) | input_[at + 1 + i];
    }
    position_ = at + 1 + width;
    return argument;
}

// A map entry is created when its key arrives, and the next call returns the value half of that
// entry. placed must therefore run between two calls, or the next child would land in the wrong
// place.
StructuredValue& Decoder::slot() {
    if (stack_.empty()) {
        return root_.emplace();
    }
    Frame& frame = stack_.back();
    if (!frame.is_map) {
        return frame.items.emplace_back();
    }
    if (frame.key_placed) {
        return frame.entries.back().value;
    }
    return frame.entries.emplace_back().key;
}

Status Decoder::make_integer(std::vector<std::uint8_t> magnitude, bool negative) {
    const std::uint64_t length = magnitude.size();
    if (length > limits_.integer_bytes) {
        return fail(sve::ResourceLimit{IntegerBytes, limits_.integer_bytes, length});
    }
    slot().value().emplace<StructuredInteger>(StructuredInteger{negative, std::move(magnitude)});
    return {};
}

// at is the offset of the string's head, and position_ must already stand on its first content
// byte. The length is held against the limit first, so an oversized string is reported as such
// even when the input is also cut short.
Status Decoder::read_string(std::uint64_t at, std::uint64_t length, bool text) {
    if (length > limits_.bytes) {
        return fail(sve::ResourceLimit{Bytes, limits_.bytes, length});
    }
    const std::uint64_t start = position_;
    // Keeps start + length from wrapping to a small end that would pass the next check.
    if (U64_MAX - start < length) {
        return fail(sve::ResourceLimit{Bytes, limits_.bytes, U64_MAX});
    }
    const std::uint64_t end = start + length;
    if (end > input_.size()) {
        return fail(sve::Truncated{start});
    }
    const auto content = input_.subspan(start, length);
    if (text && !is_valid_utf8(content)) {
        return fail(sve::InvalidUtf8{at});
    }
    if (auto charged = charger_.charge(length); !charged) {
        return fail(charged.error());
    }
    position_ = end;
    try {
        if (text) {
            slot().value().emplace<std::string>(reinterpret_cast<const char*>(content.data()),
                                                content.size());
        } else {
            slot().value().emplace<StructuredValue::Bytes>(content.begin(), content.end());
        }
        return {};
    } catch (const std::bad_alloc&) {
        return fail(sve::Allocation{length});
    }
}

// Reads the byte string behind tag 2 or 3. at is the tag's offset and q that of the string's head.
// run counts calls to read_head, so tag and string together make one item.
Status Decoder::read_bignum(std::uint64_t at, std::uint64_t tag) {
    const std::uint64_t q = position_;
    if (q >= input_.size()) {
        return fail(sve::Truncated{q});
    }
    const std::uint8_t initial = input_[q];
    if ((initial >> 5) != 2) {
        return fail(sve::InvalidInteger{q, sve::BIGNUM_NOT_BYTE_STRING});
    }
    auto length = read_argument(q, initial & 0x1F);
    if (!length) {
        return fail(length.error());
    }
    const std::uint64_t l = *length;
    if (l > limits_.integer_bytes) {
        return fail(sve::ResourceLimit{IntegerBytes, limits_.integer_bytes, l});
    }
    if (l == 0) {
        return fail(sve::InvalidInteger{at, sve::BIGNUM_EMPTY});
    }
    const std::uint64_t start = position_;
    if (input_.size() - start < l) {
        return fail(sve::Truncated{start});
    }
    const auto content = input_.subspan(start, l);
    // A leading zero is refused, so the content needs no trimming. Small numbers may still come
    // this way: C2 41 05 gives 5.
    if (content[0] == 0) {
        return fail(sve::InvalidInteger{at, sve::BIGNUM_NOT_MINIMAL});
    }
    position_ = start + l;
    const bool negative = tag == 3;
    bool all_ones = true;
    for (const auto byte : content) {
        all_ones = all_ones && byte == 0xFF;
    }
    // The magnitude of tag 3 is n + 1; only an all-ones n grows by a byte.
    const std::uint64_t magnitude_length = negative && all_ones ? l + 1 : l;
    if (magnitude_length > limits_.integer_bytes) {
        return fail(sve::ResourceLimit{IntegerBytes, limits_.integer_bytes, magnitude_length});
    }
    if (auto charged = charger_.charge(magnitude_length); !charged) {
        return fail(charged.error());
    }
    std::vector<std::uint8_t> magnitude;
    if (!reserve_exact(magnitude, magnitude_length)) {
        return fail(sve::Allocation{magnitude_length});
    }
    // The carry leaves the top byte: an n of FF FF gives the magnitude 01 00 00.
    if (negative && all_ones) {
        magnitude.push_back(0x01);
        magnitude.resize(magnitude_length, 0x00);
    } else {
        magnitude.assign(content.begin(), content.end());
        if (negative) {
            // Adds one from the last byte upwards until a byte does not wrap to zero: 01 FF
            // becomes 02 00. Some byte is not FF here, so the carry ends inside the vector.
            for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
                if (++*it != 0) {
                    break;
                }
            }
        }
    }
    slot().value().emplace<StructuredInteger>(StructuredInteger{negative, std::move(magnitude)});
    return {};
}

Status Decoder::read_simple(std::uint64_t at, std::uint8_t additional) {
    switch (additional) {
        case 20:
        case 21:
            position_ = at + 1;
            slot().value().emplace<bool>(additional == 21);
            return {};
        case 22:
            position_ = at + 1;
            slot().value().emplace<StructuredNull>();
            return {};
        case 23:
            position_ = at + 1;
            slot().value().emplace<StructuredUndefined>();
            return {};
        case 25:
        case 26:
        case 27: {
            auto bits = read_argument(at, additional);
            if (!bits) {
                return fail(bits.error());
            }
            const auto width = additional == 25   ? FloatWidth::Bits16
                               : additional == 26 ? FloatWidth::Bits32
                                                  : FloatWidth::Bits64;
            slot().value().emplace<StructuredFloat>(StructuredFloat{*bits, width});
            return {};
        }
        case 31:
            return fail(sve::IndefiniteLength{at});
        default:
            return fail(sve::UnsupportedType{at, 7, additional});
    }
}

// Reads one head and, for a scalar, its content too. A container comes back as a bare count, so
// run can check the item total before open reserves room.
std::expected<Head, StructuredValueError> Decoder::read_head() {
    const std::uint64_t at = position_;
    if (at >= input_.size()) {
        return fail(sve::Truncated{at});
    }
    const std::uint8_t initial = input_[at];
    const auto major = static_cast<std::uint8_t>(initial >> 5);
    const auto additional = static_cast<std::uint8_t>(initial & 0x1F);
    if (major == 7) {
        if (auto simple = read_simple(at, additional); !simple) {
            return fail(simple.error());
        }
        return Head{Head::Kind::Scalar, 0};
    }
    auto argument = read_argument(at, additional);
    if (!argument) {
        return fail(argument.error());
    }
    const std::uint64_t u = *argument;
    Status scalar;
    switch (major) {
        case 0:
        case 1: {
            // The magnitude is u, or u + 1 for a negative integer (nine bytes for 2^64).
            const bool negative = major == 1;
            // When u + 1 wraps to 0 the loop adds nothing and length stays 9. With u = 255 in
            // major type 1, value is 256, length 2 and the bytes 01 00; plain zero has length 0.
            const bool carries = negative && u == U64_MAX;
            const std::uint64_t value = negative ? u + 1 : u;
            std::uint64_t length = carries ? 9 : 0;
            for (std::uint64_t v = value; v != 0; v >>= 8) {
                ++length;
            }
            if (auto charged = charger_.charge(length); !charged) {
                return fail(charged.error());
            }
            std::vector<std::uint8_t> magnitude;
            if (!reserve_exact(magnitude, length)) {
                return fail(sve::Allocation{length});
            }
            if (carries) {
                magnitude.push_back(0x01);
                magnitude.resize(9, 0x00);
            } else {
                for (std::uint64_t i = length; i > 0; --i) {
                    magnitude.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
                }
            }
            scalar = make_integer(std::move(magnitude), negative);
            break;
        }
        case 2:
        case 3:
            scalar = read_string(at, u, major == 3);
            break;
        case 4:
        case 5:
            if (u > limits_.items) {
                return fail(sve::ResourceLimit{Items, limits_.items, u});
            }
            return Head{major == 4 ? Head::Kind::Array : Head::Kind::Map, u};
        default:
            if (u != 2 && u != 3) {
                return fail(sve::UnsupportedType{at, 6, additional});
            }
            scalar = read_bignum(at, u);
            break;
    }
    if (!scalar) {
        return fail(scalar.error());
    }
    return Head{Head::Kind::Scalar, 0};
}

Status Decoder::open(bool is_map, std::uint64_t count) {
    // Empty containers are held to the limit as well: with a depth of 1, [[]] fails and reports 2.
    if (height_ == limits_.depth) {
        return fail(sve::ResourceLimit{Depth, limits_.depth, height_ + 1});
    }
    // No child would ever arrive to close a frame, so an empty container is placed at once without
    // one.
    if (count == 0) {
        slot() = is_map ? StructuredValue::map({}) : StructuredValue::array({});
        return placed();
    }
    if (auto charged = charger_.charge(STACK_ENTRY_CHARGE); !charged) {
        return charged;
    }
    try {
        stack_.emplace_back();
    } catch (const std::bad_alloc&) {
        return fail(sve::Allocation{1});
    }
    ++height_;
    Frame& frame = stack_.back();
    frame.is_map = is_map;
    if (!is_map) {
        frame.remaining = count;
        // Charged before the reservation, so a refused charge stops a large count before its
        // memory is requested.
        if (auto charged = charger_.charge(saturating_mul(count, ARRAY_ITEM_CHARGE)); !charged) {
            return charged;
        }
        if (!reserve_exact(frame.items, count)) {
            return fail(sve::Allocation{count});
        }
        return {};
    }
    // Keys and values count separately, so a map of 3 waits for 6 children. run has already
    // refused counts whose double would wrap.
    frame.remaining = 2 * count;
    if (auto charged = charger_.charge(saturating_mul(count, MAP_ENTRY_CHARGE)); !charged) {
        return charged;
    }
    if (!reserve_exact(frame.entries, count)) {
        return fail(sve::Allocation{count});
    }
    if (auto charged = charger_.charge(saturating_mul(count, MAP_INDEX_CHARGE)); !charged) {
        return charged;
    }
    if (!frame.index.init(2 * count)) {
        return fail(sve::Allocation{2 * count});
    }
    return {};
}

// Called after a scalar or an empty container. For 81 81 01, the 1 completes the inner array,
// which moves into the outer one; the next turn completes that and moves it into root_.
Status Decoder::placed() {
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.is_map && !frame.key_placed) {
            const std::uint64_t index = frame.entries.size() - 1;
            const StructuredValue& key = frame.entries.back().key;
            if (key.is_container()) {
                return fail(sve::NonScalarKey{index});
            }
            auto duplicate = frame.index.find_or_enter(
                key, index,
                [&frame](std::uint64_t position) -> const StructuredValue& {
                    return frame.entries[position].key;
                },
                charger_);
            if (!duplicate) {
                return fail(duplicate.error());
            }
            if (*duplicate) {
                return fail(sve::DuplicateKey{index});
            }
            frame.key_placed = true;
        } else {
            frame.key_placed = false;
        }
        // A map's count is odd once a key is in, so it cannot close between a key and its value.
        if (--frame.remaining != 0) {
            return {};
        }
        // The content is moved out before pop_back destroys the frame. slot then means the parent,
        // or the root, and the loop counts this child there.
        StructuredValue done = frame.is_map ? StructuredValue::map(std::move(frame.entries))
                                            : StructuredValue::array(std::move(frame.items));
        stack_.pop_back();
        --height_;
        slot() = std::move(done);
    }
    return {};
}

std::expected<StructuredValue, StructuredValueError> Decoder::run() {
    if (auto valid = validate_limits(limits_); !valid) {
        return fail(valid.error());
    }
    if (input_.size() > limits_.bytes) {
        return fail(sve::ResourceLimit{Bytes, limits_.bytes, input_.size()});
    }
    if (input_.empty()) {
        return fail(sve::Truncated{0});
    }
    std::uint64_t items = 0;
    // Items still owed: the root at first, then the declared children not yet read.
    std::uint64_t pending = 1;
    while (true) {
        // The root must end exactly where the input ends, so a second value is an error at its
        // offset.
        if (root_) {
            if (position_ == input_.size()) {
                return std::move(*root_);
            }
            return fail(sve::TrailingBytes{position_});
        }
        if (++items > limits_.items) {
            return fail(sve::ResourceLimit{Items, limits_.items, items});
        }
        if (pending == 0) {
            internal_fault("the root or a declared child is always pending");
        }
        auto head = read_head();
        if (!head) {
            return fail(head.error());
        }
        --pending;
        Status attached;
        if (head->kind == Head::Kind::Scalar) {
            attached = placed();
        } else {
            const bool is_map = head->kind == Head::Kind::Map;
            const std::uint64_t count = head->count;
            // 2 * count would wrap to a small number from 2^63 on, here and in open.
            if (is_map && count >= (std::uint64_t{1} << 63)) {
                return fail(sve::ResourceLimit{Items, limits_.items, U64_MAX});
            }
            const std::uint64_t children = is_map ? 2 * count : count;
            // Items read, items owed and the new children must fit the limit together. With a
            // limit of 10, items at 3 and pending at 2, an array of 6 gives 11 and is refused.
            const std::uint64_t total = saturating_add(saturating_add(pending, children), items);
            if (total > limits_.items) {
                return fail(sve::ResourceLimit{Items, limits_.items, total});
            }
            attached = open(is_map, count);
            pending += children;
        }
        if (!attached) {
            return fail(attached.error());
        }
    }
}

}  // namespace

std::expected<StructuredValue, StructuredValueError> decode_structured_value(
    std::span<const std::uint8_t> input, const StructuredValueLimits& limits,
    std::uint64_t allocation_limit, AllocationBudget& budget) {
    return Decoder(input, limits, allocation_limit, budget).run();
}

}  // namespace quorvelin::value
