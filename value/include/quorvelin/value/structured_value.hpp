#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/value/float_width.hpp"

namespace quorvelin::value {

enum class StructuredValueKind : std::uint8_t {
    Undefined = 0,
    Null = 1,
    Bool = 2,
    Integer = 3,
    Float = 4,
    Text = 5,
    Bytes = 6,
    Array = 7,
    Map = 8,
};

struct StructuredUndefined {
    bool operator==(const StructuredUndefined&) const = default;
};
struct StructuredNull {
    bool operator==(const StructuredNull&) const = default;
};
// Zero has an empty magnitude and is never negative; otherwise the magnitude is the
// big-endian absolute value without leading zero bytes (-1 has magnitude 0x01).
struct StructuredInteger {
    bool negative = false;
    std::vector<std::uint8_t> magnitude;
    bool operator==(const StructuredInteger&) const = default;
};
// Only the low 16, 32 or 64 bits may be set, by width. Bits are kept as they came.
struct StructuredFloat {
    std::uint64_t raw_bits = 0;
    FloatWidth width = FloatWidth::Bits64;
    bool operator==(const StructuredFloat&) const = default;
};
struct StructuredMapEntry;

// One node of a structured value tree. Move-only: a copy would bypass the byte budget
// that charged the tree. Destruction, comparison and moves never recurse, so any depth
// is safe.
class StructuredValue {
  public:
    using Text = std::string;  // UTF-8
    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<StructuredValue>;
    using Map = std::vector<StructuredMapEntry>;  // stored order; scalar, unique keys
    using Variant = std::variant<StructuredUndefined, StructuredNull, bool, StructuredInteger,
                                 StructuredFloat, Text, Bytes, Array, Map>;

    // Defined below StructuredMapEntry: a variant over an incomplete entry type cannot be
    // built, moved or destroyed yet.
    StructuredValue();
    explicit StructuredValue(Variant value);
    // Builds the alternative in place (what the named constructors below use).
    template <class Alternative, class... Args>
    explicit StructuredValue(std::in_place_type_t<Alternative> kind, Args&&... args);
    StructuredValue(StructuredValue&& other) noexcept;
    StructuredValue& operator=(StructuredValue&& other) noexcept;
    StructuredValue(const StructuredValue&) = delete;
    StructuredValue& operator=(const StructuredValue&) = delete;
    ~StructuredValue();

    static StructuredValue undefined();
    static StructuredValue null();
    static StructuredValue boolean(bool value);
    static StructuredValue integer(StructuredInteger value);
    static StructuredValue unsigned_integer(std::uint64_t value);
    static StructuredValue signed_integer(std::int64_t value);
    static StructuredValue floating(std::uint64_t raw_bits, FloatWidth width);
    static StructuredValue text(Text value);
    static StructuredValue bytes(Bytes value);
    static StructuredValue array(Array items);
    static StructuredValue map(Map entries);

    StructuredValueKind kind() const { return static_cast<StructuredValueKind>(value_.index()); }
    bool is_container() const {
        return kind() == StructuredValueKind::Array || kind() == StructuredValueKind::Map;
    }
    const Variant& value() const { return value_; }
    Variant& value() { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        return std::get_if<Alternative>(&value_);
    }
    template <class Alternative>
    Alternative* get_if() {
        return std::get_if<Alternative>(&value_);
    }

    // Deep equality (map entries compared in stored order).
    bool operator==(const StructuredValue& other) const;

  private:
    void release_children() noexcept;
    void replace_container(StructuredValue&& other) noexcept;

    Variant value_;
};

struct StructuredMapEntry {
    StructuredValue key;
    StructuredValue value;
};

inline StructuredValue::StructuredValue() : value_(StructuredNull{}) {}
inline StructuredValue::StructuredValue(Variant value) : value_(std::move(value)) {}
template <class Alternative, class... Args>
StructuredValue::StructuredValue(std::in_place_type_t<Alternative> kind, Args&&... args)
    : value_(kind, std::forward<Args>(args)...) {}
// Moves and destruction are inline for the scalars and empty containers that most nodes
// are; only a node with children takes the non-recursive paths.
inline StructuredValue::StructuredValue(StructuredValue&& other) noexcept
    : value_(std::move(other.value_)) {}
inline StructuredValue& StructuredValue::operator=(StructuredValue&& other) noexcept {
    if (is_container()) {
        replace_container(std::move(other));
    } else if (this != &other) {
        value_ = std::move(other.value_);
    }
    return *this;
}
inline StructuredValue::~StructuredValue() {
    if (is_container()) {
        release_children();
    }
}

inline StructuredValue StructuredValue::undefined() {
    return StructuredValue(std::in_place_type<StructuredUndefined>);
}
inline StructuredValue StructuredValue::null() {
    return StructuredValue(std::in_place_type<StructuredNull>);
}
inline StructuredValue StructuredValue::boolean(bool value) {
    return StructuredValue(std::in_place_type<bool>, value);
}
inline StructuredValue StructuredValue::integer(StructuredInteger value) {
    return StructuredValue(std::in_place_type<StructuredInteger>, std::move(value));
}
inline StructuredValue StructuredValue::floating(std::uint64_t raw_bits, FloatWidth width) {
    return StructuredValue(std::in_place_type<StructuredFloat>, raw_bits, width);
}
inline StructuredValue StructuredValue::text(Text value) {
    return StructuredValue(std::in_place_type<Text>, std::move(value));
}
inline StructuredValue StructuredValue::bytes(Bytes value) {
    return StructuredValue(std::in_place_type<Bytes>, std::move(value));
}
inline StructuredValue StructuredValue::array(Array items) {
    return StructuredValue(std::in_place_type<Array>, std::move(items));
}

// Map-key equality: same kind and same content. Floats compare raw bits and width, so a
// 16-bit 1.0 and a 64-bit 1.0 are different keys; text "a" and bytes "a" differ too.
// Containers are never equal keys (they are not keys at all).
bool structured_keys_equal(const StructuredValue& a, const StructuredValue& b);

// A digest that agrees with structured_keys_equal: equal keys have equal digests. Keyed
// with the process's hash key, so it differs between processes.
std::uint64_t structured_key_digest(const StructuredValue& key);

// Releases a tree of any depth without recursion (what the destructor does).
void drop_structured_value(StructuredValue value);

}  // namespace quorvelin::value
