/*
 * Checks JSON trees against limits and converts them to and from StructuredValue. All three walks
 * use an explicit stack in place of recursion, so deep input cannot exhaust the call stack. Both
 * converters share one scheme: `visit` attaches a scalar or opens a frame for a container, the
 * main loop feeds a frame's children to `visit`, and a full frame becomes a value attached to its
 * parent. Buffer bytes are reserved from the budget before the matching memory is allocated, and
 * the first failure ends the walk.
 */
#include "quorvelin/core/json/json_view.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "json_charges.hpp"
#include "member_names.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/value/half_float.hpp"

namespace quorvelin::core {

namespace {

using value::StructuredValue;
using Status = std::expected<void, ValueError>;

// Stands in for any sum or product too big for 64 bits, so that an overflow reads as a huge amount
// and not as a small wrapped one.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
using detail::NAME_SET_CHARGE_PER_SLOT;
// Bytes charged for each element slot of an array, in both directions of conversion.
constexpr std::uint64_t ARRAY_ITEM_CHARGE = 32;
// Bytes charged for each map entry when converting from JSON; the opposite direction charges
// MEMBER_CHARGE for a member.
constexpr std::uint64_t MAP_ENTRY_CHARGE = 64;
using detail::MEMBER_CHARGE;
constexpr std::string_view NOT_FINITE = "JSON numbers must be finite IEEE-754 values";

// `actual` is the amount that broke the limit, which may be the first count past it and not the
// full size of the input.
std::unexpected<ValueError> structured_limit(std::uint64_t limit, std::uint64_t actual) {
    return std::unexpected(
        ValueError(value_errors::ResourceLimit{ValueLimitKind::StructuredValue, limit, actual}));
}

std::unexpected<ValueError> not_finite() {
    return std::unexpected(ValueError(value_errors::InvalidJson{std::string(NOT_FINITE)}));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

// Reserves room for `count` elements up front, so the later push_back calls up to that count do
// not reallocate. A count beyond what the vector can hold raises length_error, which is reported
// like exhausted memory.
template <class Vector>
bool allocate_exact(Vector& vector, std::uint64_t count) {
    try {
        vector.reserve(count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Member names must be unique; the name set is reserved for while it lives.
Status check_unique_names(const JsonValue::Object& members, const ValueCodecLimits& limits,
                          const std::shared_ptr<RequestBudget>& budget) {
    // Charges for a table at most half full, rounded up to a power of two: 5 members give
    // bit_ceil(10) = 16 slots. The caller skips empty objects, which would still be charged for
    // one slot.
    const std::uint64_t set_bytes =
        saturating_mul(NAME_SET_CHARGE_PER_SLOT, std::bit_ceil(2 * members.size()));
    // The limit on a single reservation is tested first, so an oversized request never reaches the
    // shared budget.
    if (set_bytes > limits.max_reservation_bytes) {
        return structured_limit(limits.max_reservation_bytes, set_bytes);
    }
    // Held in a local so that the charge covers the whole name check. It is made even for small
    // objects, which has_duplicate_names compares pairwise without building a set.
    auto reservation = try_reserve_request_budget(budget, set_bytes);
    if (!reservation) {
        return structured_limit(budget->limit(), set_bytes);
    }
    // An empty optional means the set could not be allocated, which is a different outcome from
    // finding a duplicate.
    const auto duplicate = detail::has_duplicate_names(members);
    if (!duplicate) {
        return std::unexpected(value_errors::Allocation{set_bytes});
    }
    if (*duplicate) {
        return std::unexpected(
            ValueError(value_errors::InvalidJson{"JSON object property names must be unique"}));
    }
    return {};
}

// The binary64 value of an integer, when binary64 holds it exactly.
std::optional<double> exact_integer(const value::StructuredInteger& integer) {
    const auto& m = integer.magnitude;
    // Leading zero bytes carry no value, and counting them would inflate the bit length below.
    std::size_t first = 0;
    while (first < m.size() && m[first] == 0) {
        ++first;
    }
    // An empty or all-zero magnitude gives +0.0 even when the negative flag is set.
    if (first == m.size()) {
        return 0.0;
    }
    // Position of the highest set bit, counted from 1. The magnitude {0x01, 0x00}, which is 256,
    // gives 1 * 8 + 1 = 9.
    const std::uint64_t bits =
        (m.size() - first - 1) * 8 + static_cast<std::uint64_t>(std::bit_width(m[first]));
    // Finite binary64 values are below 2^1024, so a longer magnitude cannot fit.
    if (bits > 1024) {
        return std::nullopt;
    }
    // Bit 0 is the least significant one; the magnitude is big-endian, so its byte is the last.
    const auto bit = [&](std::uint64_t i) { return (m[m.size() - 1 - i / 8] >> (i % 8)) & 1; };
    // A binary64 significand has 53 bits, so any lower bits must be zero. 2^53 + 1 has 54 bits and
    // its lowest is set, so it is refused; 2^53 + 2 passes with a significand of 2^52 + 1 scaled
    // by 2.
    const std::uint64_t dropped = bits > 53 ? bits - 53 : 0;
    for (std::uint64_t i = 0; i < dropped; ++i) {
        if (bit(i) != 0) {
            return std::nullopt;
        }
    }
    std::uint64_t significand = 0;
    for (std::uint64_t i = bits; i > dropped; --i) {
        significand = (significand << 1) | bit(i - 1);
    }
    // Both steps are exact: the significand has at most 53 bits, and ldexp only changes the
    // exponent. The largest result, (2^53 - 1) * 2^971, is still finite.
    const double value = std::ldexp(static_cast<double>(significand), static_cast<int>(dropped));
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return integer.negative ? -value : value;
}

}  // namespace

// Walks the tree in document order and stops at the first breach. A member name counts as an item
// of its own, so {"a":[1]} costs four: the object, the name, the array and the number. The root is
// at depth 0, and a container at depth max_structured_depth is refused, so a limit of 0 admits
// only a scalar root.
std::expected<void, ValueError> validate_json_value(const JsonValue& root,
                                                    const ValueCodecLimits& limits,
                                                    const std::shared_ptr<RequestBudget>& budget) {
    // Work items: a node at its depth, or (node == nullptr) a member name.
    struct Work {
        const JsonValue* node;
        std::uint64_t depth;
    };
    std::vector<Work> work{{&root, 0}};
    // Items already visited. `pending` holds those queued in `work` but not yet visited, so their
    // sum is the number of items known so far.
    std::uint64_t counter = 0;
    std::uint64_t pending = 1;
    const std::uint64_t items = limits.max_structured_items;
    const std::uint64_t max_depth = limits.max_structured_depth;
    // Can fail only for the root under a limit of 0: the sum checks below refuse a container
    // before its children could overrun the limit.
    const auto count = [&]() -> Status {
        if (counter >= items) {
            return structured_limit(items, counter + 1);
        }
        ++counter;
        return {};
    };
    while (!work.empty()) {
        const Work item = work.back();
        work.pop_back();
        // A name needs nothing but counting here, since its object was checked for duplicates when
        // it was visited.
        if (item.node == nullptr) {
            if (pending == 0) {
                internal_fault("the declared object key is always pending");
            }
            --pending;
            if (auto counted = count(); !counted) {
                return counted;
            }
            continue;
        }
        if (pending == 0) {
            internal_fault("the root or a declared child is always pending");
        }
        --pending;
        if (auto counted = count(); !counted) {
            return counted;
        }
        const JsonValue& node = *item.node;
        if (const auto* number = node.get_if<double>(); number && !std::isfinite(*number)) {
            return not_finite();
        }
        if (!node.is_container()) {
            continue;
        }
        // Scalars have left the loop by now, so depth limits containers alone, including empty
        // ones.
        if (item.depth >= max_depth) {
            return structured_limit(max_depth, item.depth + 1);
        }
        if (const auto* items_of = node.get_if<JsonValue::Array>()) {
            pending = saturating_add(pending, items_of->size());
            // Tested before the children are queued, so that a huge array is refused without
            // growing `work` to match.
            if (saturating_add(counter, pending) > items) {
                return structured_limit(items, saturating_add(counter, pending));
            }
            // Pushed in reverse because `work` is last in, first out: the first child is then
            // visited first, and the error reported is the earliest in document order.
            for (auto it = items_of->rbegin(); it != items_of->rend(); ++it) {
                work.push_back({&*it, item.depth + 1});
            }
            continue;
        }
        const auto& members = *node.get_if<JsonValue::Object>();
        // An empty object has no names to compare, so it takes no reservation.
        if (!members.empty()) {
            if (auto unique = check_unique_names(members, limits, budget); !unique) {
                return unique;
            }
        }
        // Two items for each member, its name and its value.
        pending = saturating_add(pending, saturating_mul(2, members.size()));
        if (saturating_add(counter, pending) > items) {
            return structured_limit(items, saturating_add(counter, pending));
        }
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            // The value goes in before the name, so that the name is popped first. Names are not
            // nested, so their depth is left at 0.
            work.push_back({&it->value, item.depth + 1});
            work.push_back({nullptr, 0});
        }
    }
    return {};
}

// Builds the StructuredValue bottom-up from the frame stack. Only values count against
// `structured_items`, not names, so {"a":[1]} costs three here against four in
// validate_json_value. Neither finite numbers nor unique names are tested here;
// validate_json_value does that.
std::expected<StructuredValue, ValueError> json_view_to_structured_value(
    const JsonValue& root, std::uint64_t structured_depth, std::uint64_t structured_items,
    ConversionBudget& budget) {
    // An open container: `next` is the index of the child to convert next, `items` or `entries`
    // collects the finished children, and `key` holds a member's name until its value is ready.
    struct Frame {
        const JsonValue* source;
        std::size_t next = 0;
        std::uint64_t depth = 0;
        StructuredValue::Array items;
        StructuredValue::Map entries;
        StructuredValue key;
    };
    std::vector<Frame> stack;
    std::optional<StructuredValue> result;
    std::uint64_t counter = 0;

    // Hands a finished value to the innermost open container, or makes it the result when none is
    // open. For an object, `key` must already be set, and it is moved out here.
    const auto attach = [&](StructuredValue value) {
        if (stack.empty()) {
            result.emplace(std::move(value));
        } else if (Frame& frame = stack.back(); frame.source->kind() == JsonKind::Array) {
            frame.items.push_back(std::move(value));
        } else {
            frame.entries.push_back({std::move(frame.key), std::move(value)});
        }
    };
    // Converts a scalar, or opens a container frame.
    const auto visit = [&](const JsonValue& node, std::uint64_t depth) -> Status {
        if (counter >= structured_items) {
            return structured_limit(structured_items, counter + 1);
        }
        ++counter;
        switch (node.kind()) {
            case JsonKind::Null:
                attach(StructuredValue::null());
                return {};
            case JsonKind::Bool:
                attach(StructuredValue::boolean(*node.get_if<bool>()));
                return {};
            case JsonKind::Number:
                // The bit pattern is carried over unchanged, so -0.0 keeps its sign.
                attach(
                    StructuredValue::floating(std::bit_cast<std::uint64_t>(*node.get_if<double>()),
                                              value::FloatWidth::Bits64));
                return {};
            case JsonKind::String: {
                auto text = copy_into_budgeted_string(budget, *node.get_if<std::string>());
                if (!text) {
                    return std::unexpected(std::move(text.error()));
                }
                attach(StructuredValue::text(std::move(*text)));
                return {};
            }
            case JsonKind::Array:
            case JsonKind::Object:
                break;
        }
        // Only containers get this far. With a limit of 2, containers at depths 0 and 1 pass and
        // one at depth 2 is refused, with 3 reported as the actual depth.
        if (depth >= structured_depth) {
            return structured_limit(structured_depth, depth + 1);
        }
        const bool is_array = node.kind() == JsonKind::Array;
        const std::uint64_t n = is_array ? node.get_if<JsonValue::Array>()->size()
                                         : node.get_if<JsonValue::Object>()->size();
        const std::uint64_t charge = is_array ? ARRAY_ITEM_CHARGE : MAP_ENTRY_CHARGE;
        // Reserved before the buffer is allocated: three elements cost 96 bytes in an array and
        // 192 in an object.
        if (auto reserved = reserve_value_buffer_bytes(budget, saturating_mul(charge, n));
            !reserved) {
            return reserved;
        }
        try {
            stack.emplace_back();
        } catch (const std::bad_alloc&) {
            return std::unexpected(value_errors::Allocation{1});
        }
        Frame& frame = stack.back();
        // `source` points into the caller's tree, which must stay alive and unchanged during the
        // conversion.
        frame.source = &node;
        frame.depth = depth;
        if (!(is_array ? allocate_exact(frame.items, n) : allocate_exact(frame.entries, n))) {
            return std::unexpected(value_errors::Allocation{n});
        }
        return {};
    };

    if (auto visited = visit(root, 0); !visited) {
        return std::unexpected(std::move(visited.error()));
    }
    while (!stack.empty()) {
        // Looked up again on each round, because `visit` may grow the stack and so move the frames
        // elsewhere.
        Frame& frame = stack.back();
        const bool is_array = frame.source->kind() == JsonKind::Array;
        const std::size_t n = is_array ? frame.source->get_if<JsonValue::Array>()->size()
                                       : frame.source->get_if<JsonValue::Object>()->size();
        // True at once for an empty container, which closes without visiting anything.
        if (frame.next == n) {
            StructuredValue done = is_array ? StructuredValue::array(std::move(frame.items))
                                            : StructuredValue::map(std::move(frame.entries));
            // The frame must go before `attach` runs, or the finished container would be attached
            // to itself instead of to its parent.
            stack.pop_back();
            attach(std::move(done));
            continue;
        }
        // Advanced before the child is visited, since `frame` may dangle once `visit` has opened a
        // new frame.
        const std::size_t index = frame.next++;
        const std::uint64_t depth = frame.depth + 1;
        const JsonValue* child = nullptr;
        if (is_array) {
            child = &(*frame.source->get_if<JsonValue::Array>())[index];
        } else {
            const auto& member = (*frame.source->get_if<JsonValue::Object>())[index];
            auto name = copy_into_budgeted_string(budget, member.name);
            if (!name) {
                return std::unexpected(std::move(name.error()));
            }
            // Stays in this frame while the value is built. A nested object has a frame and key of
            // its own and cannot overwrite it.
            frame.key = StructuredValue::text(std::move(*name));
            child = &member.value;
        }
        if (auto visited = visit(*child, depth); !visited) {
            return std::unexpected(std::move(visited.error()));
        }
    }
    // Set by now: the stack empties only after the root has been attached.
    return std::move(*result);
}

// Has three outcomes: a JSON tree, an error, or an empty optional when some part has no JSON form.
// One such part at any depth empties the whole result, and an error met earlier in the walk wins
// over it. Depth is limited, but items are not counted here.
std::expected<std::optional<JsonValue>, ValueError> structured_value_to_json_view(
    const StructuredValue& root, std::uint64_t structured_depth, ConversionBudget& budget) {
    struct Frame {
        const StructuredValue* source;
        std::size_t next = 0;
        std::uint64_t depth = 0;
        JsonValue::Array items;
        JsonValue::Object members;
        std::string name;
    };
    using Result = std::expected<std::optional<JsonValue>, ValueError>;
    // What visiting a node found: an error, no view, or (when fine) nothing to report.
    enum class Visit : std::uint8_t { Fine, NoView };
    std::vector<Frame> stack;
    std::optional<JsonValue> result;

    const auto attach = [&](JsonValue value) {
        if (stack.empty()) {
            result.emplace(std::move(value));
        } else if (Frame& frame = stack.back();
                   frame.source->kind() == value::StructuredValueKind::Array) {
            frame.items.push_back(std::move(value));
        } else {
            frame.members.push_back(JsonMember{std::move(frame.name), std::move(value)});
        }
    };
    // NaN and the infinities are errors, unlike an inexact integer or a byte string, which merely
    // leaves the tree without a view.
    const auto number = [&](double v) -> std::expected<Visit, ValueError> {
        if (!std::isfinite(v)) {
            return not_finite();
        }
        attach(JsonValue::number(v));
        return Visit::Fine;
    };
    const auto visit = [&](const StructuredValue& node,
                           std::uint64_t depth) -> std::expected<Visit, ValueError> {
        using Kind = value::StructuredValueKind;
        switch (node.kind()) {
            case Kind::Undefined:
            case Kind::Bytes:
                return Visit::NoView;
            case Kind::Null:
                attach(JsonValue::null());
                return Visit::Fine;
            case Kind::Bool:
                attach(JsonValue::boolean(*node.get_if<bool>()));
                return Visit::Fine;
            case Kind::Integer: {
                // An integer is never rounded: one that binary64 cannot hold exactly gives no
                // view.
                const auto exact = exact_integer(*node.get_if<value::StructuredInteger>());
                if (!exact) {
                    return Visit::NoView;
                }
                attach(JsonValue::number(*exact));
                return Visit::Fine;
            }
            case Kind::Float: {
                const auto& f = *node.get_if<value::StructuredFloat>();
                switch (f.width) {
                    case value::FloatWidth::Bits16:
                        // Bits above the declared width do not belong to a 16-bit float. The test
                        // comes before the cast, which would silently drop them.
                        if (f.raw_bits > 0xFFFF) {
                            return Visit::NoView;
                        }
                        return number(
                            value::half_float_bits_to_f64(static_cast<std::uint16_t>(f.raw_bits)));
                    case value::FloatWidth::Bits32:
                        if (f.raw_bits > 0xFFFF'FFFF) {
                            return Visit::NoView;
                        }
                        // Widening from binary32 to binary64 is exact for finite values.
                        return number(std::bit_cast<float>(static_cast<std::uint32_t>(f.raw_bits)));
                    case value::FloatWidth::Bits64:
                        return number(std::bit_cast<double>(f.raw_bits));
                }
                // Reached only when `width` holds none of the enumerated values.
                return Visit::NoView;
            }
            case Kind::Text: {
                auto text = copy_into_budgeted_string(budget, *node.get_if<std::string>());
                if (!text) {
                    return std::unexpected(std::move(text.error()));
                }
                attach(JsonValue::string(std::move(*text)));
                return Visit::Fine;
            }
            case Kind::Array:
            case Kind::Map:
                break;
        }
        if (depth >= structured_depth) {
            return structured_limit(structured_depth, depth + 1);
        }
        const bool is_array = node.kind() == Kind::Array;
        const std::uint64_t n = is_array ? node.get_if<StructuredValue::Array>()->size()
                                         : node.get_if<StructuredValue::Map>()->size();
        const std::uint64_t charge = is_array ? ARRAY_ITEM_CHARGE : MEMBER_CHARGE;
        // The charge and the buffer are both sized for the full child count, so attaching children
        // later does not reallocate.
        if (auto reserved = reserve_value_buffer_bytes(budget, saturating_mul(charge, n));
            !reserved) {
            return std::unexpected(std::move(reserved.error()));
        }
        try {
            stack.emplace_back();
        } catch (const std::bad_alloc&) {
            return std::unexpected(value_errors::Allocation{1});
        }
        Frame& frame = stack.back();
        frame.source = &node;
        frame.depth = depth;
        if (!(is_array ? allocate_exact(frame.items, n) : allocate_exact(frame.members, n))) {
            return std::unexpected(value_errors::Allocation{n});
        }
        return Visit::Fine;
    };

    auto visited = visit(root, 0);
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    if (*visited == Visit::NoView) {
        return Result(std::nullopt);
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const bool is_array = frame.source->kind() == value::StructuredValueKind::Array;
        const std::size_t n = is_array ? frame.source->get_if<StructuredValue::Array>()->size()
                                       : frame.source->get_if<StructuredValue::Map>()->size();
        if (frame.next == n) {
            JsonValue done = is_array ? JsonValue::array(std::move(frame.items))
                                      : JsonValue::object(std::move(frame.members));
            // Popped first so that `attach` sees the parent frame, or an empty stack for the root.
            stack.pop_back();
            attach(std::move(done));
            continue;
        }
        const std::size_t index = frame.next++;
        const std::uint64_t depth = frame.depth + 1;
        const StructuredValue* child = nullptr;
        if (is_array) {
            child = &(*frame.source->get_if<StructuredValue::Array>())[index];
        } else {
            const auto& entry = (*frame.source->get_if<StructuredValue::Map>())[index];
            // JSON names are strings, so a key of another kind rules out a view. It is tested
            // before any budget is spent on copying.
            const auto* key = entry.key.get_if<std::string>();
            if (key == nullptr) {
                return Result(std::nullopt);
            }
            auto name = copy_into_budgeted_string(budget, *key);
            if (!name) {
                return std::unexpected(std::move(name.error()));
            }
            // Stored before the visit, which may move the frames; `attach` takes it once the value
            // is complete.
            frame.name = std::move(*name);
            child = &entry.value;
        }
        auto child_visit = visit(*child, depth);
        if (!child_visit) {
            return std::unexpected(std::move(child_visit.error()));
        }
        if (*child_visit == Visit::NoView) {
            return Result(std::nullopt);
        }
    }
    return Result(std::move(result));
}

}  // namespace quorvelin::core
