#pragma once

// Shared pieces of the CBOR decoder and encoder: limit validation, allocation charging,
// exact-size allocation without exceptions, and the map-key index.

#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "quorvelin/value/allocation_budget.hpp"
#include "quorvelin/value/structured_value.hpp"
#include "quorvelin/value/structured_value_error.hpp"

namespace quorvelin::value::detail {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using Status = std::expected<void, StructuredValueError>;

inline std::unexpected<StructuredValueError> fail(StructuredValueError error) {
    return std::unexpected(std::move(error));
}

inline std::unexpected<StructuredValueError> resource_limit(StructuredValueLimitKind kind,
                                                            std::uint64_t limit,
                                                            std::uint64_t actual) {
    return fail(structured_value_errors::ResourceLimit{kind, limit, actual});
}

Status validate_limits(const StructuredValueLimits& limits);

// a * b, or U64_MAX when the product does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

// Charges every allocation against the caller's limit, then the caller's budget.
class Charger {
  public:
    Charger(std::uint64_t limit, AllocationBudget& budget) : limit_(limit), budget_(budget) {}

    Status charge(std::uint64_t bytes) {
        std::uint64_t total = 0;
        if (__builtin_add_overflow(used_, bytes, &total)) {
            return resource_limit(StructuredValueLimitKind::Bytes, limit_, U64_MAX);
        }
        if (total > limit_ || !budget_.try_reserve(bytes)) {
            return resource_limit(StructuredValueLimitKind::Bytes, limit_, total);
        }
        used_ = total;
        return {};
    }

  private:
    std::uint64_t used_ = 0;
    std::uint64_t limit_;
    AllocationBudget& budget_;
};

// Reserves capacity for exactly `count` elements; false when memory is not obtained.
template <class Container>
bool reserve_exact(Container& container, std::uint64_t count) noexcept {
    try {
        container.reserve(count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Grows capacity to at least `needed`, at most `bound` (which is at least `needed`):
// amortised growth that never passes what the caller has charged for.
template <class Container>
bool grow_within(Container& container, std::uint64_t needed, std::uint64_t bound) noexcept {
    if (needed <= container.capacity()) {
        return true;
    }
    std::uint64_t wanted = saturating_mul(container.capacity(), 2);
    if (wanted < needed) {
        wanted = needed;
    }
    if (wanted > bound) {
        wanted = bound < needed ? needed : bound;
    }
    return reserve_exact(container, wanted);
}

// A hash index over the keys of one map, from key digest to entry positions. Equality
// alone decides; the digest only narrows the candidates.
class KeyIndex {
  public:
    // Room for `keys` distinct digests. False when memory is not obtained.
    bool init(std::uint64_t keys);

    // Looks `key` up among the keys entered so far (`key_at(position)` returns the stored
    // key at a position); when none is equal, enters it at `position` and returns false.
    template <class KeyAt>
    std::expected<bool, StructuredValueError> find_or_enter(const StructuredValue& key,
                                                            std::uint64_t position, KeyAt key_at,
                                                            Charger& charger);

  private:
    struct Slot {
        std::uint64_t digest = 0;
        std::uint64_t position_plus_one = 0;  // 0: empty
    };

    bool rehash(std::uint64_t capacity);
    std::uint64_t mask() const { return slots_.size() - 1; }

    std::vector<Slot> slots_;
    std::uint64_t room_ = 0;       // distinct digests paid for
    std::uint64_t digests_ = 0;    // distinct digests entered
    std::uint64_t positions_ = 0;  // keys entered
};

template <class KeyAt>
std::expected<bool, StructuredValueError> KeyIndex::find_or_enter(const StructuredValue& key,
                                                                  std::uint64_t position,
                                                                  KeyAt key_at, Charger& charger) {
    const std::uint64_t digest = structured_key_digest(key);
    bool digest_seen = false;
    for (std::uint64_t i = digest & mask();; i = (i + 1) & mask()) {
        const Slot& slot = slots_[i];
        if (slot.position_plus_one == 0) {
            break;
        }
        if (slot.digest == digest) {
            digest_seen = true;
            if (structured_keys_equal(key_at(slot.position_plus_one - 1), key)) {
                return true;
            }
        }
    }
    if (auto charged = charger.charge(8); !charged) {
        return std::unexpected(charged.error());
    }
    if (!digest_seen) {
        if (digests_ == room_) {
            if (auto charged = charger.charge(32); !charged) {
                return std::unexpected(charged.error());
            }
            ++room_;
        }
        ++digests_;
    }
    if ((positions_ + 1) * 2 > slots_.size() && !rehash(slots_.size() * 2)) {
        return std::unexpected(structured_value_errors::Allocation{slots_.size() * 2});
    }
    std::uint64_t i = digest & mask();
    while (slots_[i].position_plus_one != 0) {
        i = (i + 1) & mask();
    }
    slots_[i] = Slot{digest, position + 1};
    ++positions_;
    return false;
}

}  // namespace quorvelin::value::detail
