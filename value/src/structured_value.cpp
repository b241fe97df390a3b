/*
 * Builds, compares, hashes and frees trees of structured values, walking them with explicit work
 * lists instead of recursion, so nesting depth costs heap rather than call stack. Freeing moves
 * container children out of a node before the node dies; whole-tree equality pushes pairs of nodes
 * and leaves scalar pairs to structured_keys_equal. That function and structured_key_digest serve
 * map-key lookup together: the digest picks candidates and equality decides, so keys that compare
 * equal must feed the hasher the same input.
 */
#include "quorvelin/value/structured_value.hpp"

#include <bit>
#include <string_view>

#include "quorvelin/protocol/sip_hash.hpp"

namespace quorvelin::value {

namespace {

// Moves the children of `node` onto `work`, leaving its vectors empty.
void take_children(StructuredValue& node, std::vector<StructuredValue>& work) {
    if (auto* items = node.get_if<StructuredValue::Array>()) {
        for (auto& item : *items) {
            if (item.is_container()) {
                work.push_back(std::move(item));
            }
        }
        // Drops the scalars, which own no nested values, and the shells of the containers just
        // moved out.
        items->clear();
    } else if (auto* entries = node.get_if<StructuredValue::Map>()) {
        for (auto& entry : *entries) {
            if (entry.key.is_container()) {
                work.push_back(std::move(entry.key));
            }
            if (entry.value.is_container()) {
                work.push_back(std::move(entry.value));
            }
        }
        entries->clear();
    }
}

bool has_children(const StructuredValue::Variant& value) {
    if (const auto* items = std::get_if<StructuredValue::Array>(&value)) {
        return !items->empty();
    }
    if (const auto* entries = std::get_if<StructuredValue::Map>(&value)) {
        return !entries->empty();
    }
    return false;
}

}  // namespace

void StructuredValue::replace_container(StructuredValue&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this tree: keep the old tree alive until the move is done.
        StructuredValue old(std::move(*this));
        value_ = std::move(other.value_);
    }
}

void StructuredValue::release_children() noexcept {
    if (!has_children(value_)) {
        return;
    }
    // Every node taken from the list loses its children to the list before it is freed,
    // so each destructor that runs here sees only childless nodes.
    std::vector<StructuredValue> work;
    take_children(*this, work);
    while (!work.empty()) {
        // The node leaves the list before its children enter it, because push_back may reallocate
        // the storage that back() refers to.
        StructuredValue node = std::move(work.back());
        work.pop_back();
        take_children(node, work);
    }
}

StructuredValue StructuredValue::unsigned_integer(std::uint64_t value) {
    StructuredInteger integer;
    // Rounds the significant bits up to whole bytes, giving a big-endian magnitude without leading
    // zeros: 256 has 9 bits, so (9 + 7) / 8 = 2 bytes, 01 00. Zero has no significant bits and
    // yields an empty magnitude.
    const int bytes = (64 - std::countl_zero(value) + 7) / 8;
    for (int i = bytes - 1; i >= 0; --i) {
        integer.magnitude.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return StructuredValue::integer(std::move(integer));
}

StructuredValue StructuredValue::signed_integer(std::int64_t value) {
    if (value >= 0) {
        return unsigned_integer(static_cast<std::uint64_t>(value));
    }
    // |value| without overflow for INT64_MIN.
    auto result = unsigned_integer(~static_cast<std::uint64_t>(value) + 1);
    // The magnitude holds the plain absolute value, not CBOR's -1 - n form: -1 is stored as 01
    // with negative set. Zero took the branch above, so no negative zero arises here.
    result.get_if<StructuredInteger>()->negative = true;
    return result;
}

StructuredValue StructuredValue::map(Map entries) {
    return StructuredValue(std::in_place_type<Map>, std::move(entries));
}

// Order matters for maps too: entries are paired by position, so {1: a, 2: b} differs from {2: b,
// 1: a}.
bool StructuredValue::operator==(const StructuredValue& other) const {
    std::vector<std::pair<const StructuredValue*, const StructuredValue*>> work;
    work.emplace_back(this, &other);
    while (!work.empty()) {
        // Copies the pointer pair, since pop_back destroys the element and later pushes may reuse
        // its place.
        const auto [a, b] = work.back();
        work.pop_back();
        if (a->kind() != b->kind()) {
            return false;
        }
        if (const auto* items = a->get_if<Array>()) {
            const auto& other_items = *b->get_if<Array>();
            if (items->size() != other_items.size()) {
                return false;
            }
            for (std::size_t i = 0; i < items->size(); ++i) {
                work.emplace_back(&(*items)[i], &other_items[i]);
            }
        } else if (const auto* entries = a->get_if<Map>()) {
            const auto& other_entries = *b->get_if<Map>();
            if (entries->size() != other_entries.size()) {
                return false;
            }
            for (std::size_t i = 0; i < entries->size(); ++i) {
                work.emplace_back(&(*entries)[i].key, &other_entries[i].key);
                work.emplace_back(&(*entries)[i].value, &other_entries[i].value);
            }
        } else if (!structured_keys_equal(*a, *b)) {
            return false;
        }
    }
    return true;
}

bool structured_keys_equal(const StructuredValue& a, const StructuredValue& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case StructuredValueKind::Undefined:
        case StructuredValueKind::Null:
            return true;
        case StructuredValueKind::Bool:
            return *a.get_if<bool>() == *b.get_if<bool>();
        case StructuredValueKind::Integer:
            return *a.get_if<StructuredInteger>() == *b.get_if<StructuredInteger>();
        case StructuredValueKind::Float:
            return *a.get_if<StructuredFloat>() == *b.get_if<StructuredFloat>();
        case StructuredValueKind::Text:
            return *a.get_if<std::string>() == *b.get_if<std::string>();
        case StructuredValueKind::Bytes:
            return *a.get_if<StructuredValue::Bytes>() == *b.get_if<StructuredValue::Bytes>();
        // An array or map is unequal even to itself here, which is why operator== walks containers
        // on its own and passes only scalars to this function.
        case StructuredValueKind::Array:
        case StructuredValueKind::Map:
            return false;
    }
    return false;
}

std::uint64_t structured_key_digest(const StructuredValue& key) {
    // Keyed, so keys that collide under one key cannot be prepared for another.
    SipHasher13 hasher(process_sip_hash_key());
    // The kind goes in first, so an empty text and an empty byte string feed the hasher different
    // input.
    hasher.write_u64(static_cast<std::uint64_t>(key.kind()));
    switch (key.kind()) {
        // These add nothing beyond the kind. All arrays share one digest, which does not affect
        // lookups because structured_keys_equal rejects them.
        case StructuredValueKind::Undefined:
        case StructuredValueKind::Null:
        case StructuredValueKind::Array:
        case StructuredValueKind::Map:
            break;
        case StructuredValueKind::Bool:
            hasher.write_u64(*key.get_if<bool>() ? 1 : 0);
            break;
        case StructuredValueKind::Integer: {
            const auto& integer = *key.get_if<StructuredInteger>();
            hasher.write_u64(integer.negative ? 1 : 0).write(integer.magnitude);
            break;
        }
        case StructuredValueKind::Float: {
            const auto& f = *key.get_if<StructuredFloat>();
            // The width is hashed beside the raw bits, so the same bit pattern at two widths gives
            // different input.
            hasher.write_u64(static_cast<std::uint64_t>(f.width)).write_u64(f.raw_bits);
            break;
        }
        case StructuredValueKind::Text:
            hasher.write(*key.get_if<std::string>());
            break;
        case StructuredValueKind::Bytes:
            hasher.write(*key.get_if<StructuredValue::Bytes>());
            break;
    }
    return hasher.finish();
}

// Taking the argument by value makes the parameter the owner; a caller that moves its tree in has
// it freed when the parameter is destroyed.
void drop_structured_value(StructuredValue value) {
    (void)value;
}

}  // namespace quorvelin::value
