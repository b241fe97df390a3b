#include "cbor_support.hpp"

#include <bit>

namespace quorvelin::value::detail {

Status validate_limits(const StructuredValueLimits& limits) {
    using enum StructuredValueLimitKind;
    if (limits.bytes == 0) {
        return resource_limit(Bytes, 1, 0);
    }
    if (limits.depth == 0) {
        return resource_limit(Depth, 1, 0);
    }
    if (limits.depth > STRUCTURED_DEPTH_MAX) {
        return resource_limit(Depth, STRUCTURED_DEPTH_MAX, limits.depth);
    }
    if (limits.items == 0) {
        return resource_limit(Items, 1, 0);
    }
    if (limits.integer_bytes == 0) {
        return resource_limit(IntegerBytes, 1, 0);
    }
    return {};
}

bool KeyIndex::init(std::uint64_t keys) {
    room_ = keys;
    first_room_ = keys;
    // Load factor at most one half for `keys / 2` entries, the most a map of keys / 2
    // entries can hold; the table grows beyond that only if more keys are entered.
    capacity_ = std::bit_ceil(keys < 2 ? std::uint64_t{2} : keys);
    // A map with few keys compares them one by one and never builds the table.
    return keys / 2 <= LINEAR_KEYS || rehash(capacity_);
}

void KeyIndex::insert(std::uint64_t digest, std::uint64_t position) {
    std::uint64_t i = digest & mask();
    while (slots_[i].position_plus_one != 0) {
        i = (i + 1) & mask();
    }
    slots_[i] = Slot{digest, position + 1};
}

bool KeyIndex::rehash(std::uint64_t capacity) {
    std::vector<Slot> slots;
    try {
        slots.resize(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    std::swap(slots, slots_);
    for (const Slot& slot : slots) {
        if (slot.position_plus_one != 0) {
            insert(slot.digest, slot.position_plus_one - 1);
        }
    }
    return true;
}

}  // namespace quorvelin::value::detail
