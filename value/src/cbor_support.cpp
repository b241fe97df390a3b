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
    // Load factor at most one half for `keys / 2` entries, the most a map of keys / 2
    // entries can hold; the table grows beyond that only if more keys are entered.
    const std::uint64_t capacity = std::bit_ceil(keys < 2 ? std::uint64_t{2} : keys);
    return rehash(capacity);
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
    const std::uint64_t new_mask = capacity - 1;
    for (const Slot& slot : slots_) {
        if (slot.position_plus_one != 0) {
            std::uint64_t i = slot.digest & new_mask;
            while (slots[i].position_plus_one != 0) {
                i = (i + 1) & new_mask;
            }
            slots[i] = slot;
        }
    }
    slots_ = std::move(slots);
    return true;
}

}  // namespace quorvelin::value::detail
