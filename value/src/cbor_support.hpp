#pragma once

// Shared pieces of the CBOR decoder and encoder: limit validation, allocation charging,
// exact-size allocation without exceptions, and the map-key index.

#include <array>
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
// The budget charge per map entry of the duplicate-key index, encoding and decoding alike.
inline constexpr std::uint64_t MAP_INDEX_CHARGE = 64;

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

// Charges every allocation against the caller's limit, then the caller's budget. A
// budget that grants ahead leaves a credit that later charges draw on without asking it;
// what is left goes back when the charger is dropped, before the codec returns.
class Charger {
  public:
    Charger(std::uint64_t limit, AllocationBudget& budget) : limit_(limit), budget_(budget) {}
    Charger(const Charger&) = delete;
    Charger& operator=(const Charger&) = delete;
    ~Charger() {
        if (credit_ != 0) {
            budget_.give_back(credit_);
        }
    }

    Status charge(std::uint64_t bytes) {
        std::uint64_t total = 0;
        if (__builtin_add_overflow(used_, bytes, &total)) {
            return resource_limit(StructuredValueLimitKind::Bytes, limit_, U64_MAX);
        }
        if (total > limit_) {
            return resource_limit(StructuredValueLimitKind::Bytes, limit_, total);
        }
        if (credit_ != 0 && bytes <= credit_) {
            credit_ -= bytes;
        } else if (const auto left = budget_.try_reserve_ahead(bytes, credit_)) {
            credit_ = *left;
        } else {
            return resource_limit(StructuredValueLimitKind::Bytes, limit_, total);
        }
        used_ = total;
        return {};
    }

  private:
    std::uint64_t used_ = 0;
    std::uint64_t credit_ = 0;  // granted, not yet charged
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

// A cheap summary of a scalar key: equal keys have equal prints. Lets the keys of a small
// map be told apart without comparing them in full.
inline std::uint64_t key_print(const StructuredValue& key) {
    const auto ends = [](const auto& bytes) -> std::uint64_t {
        if (bytes.empty()) {
            return 0;
        }
        const auto low = [](auto byte) { return static_cast<std::uint64_t>(byte & 0xFF); };
        return (low(bytes.front()) << 40) | (low(bytes.back()) << 48) | (bytes.size() << 8);
    };
    const auto kind = static_cast<std::uint64_t>(key.kind());
    switch (key.kind()) {
        case StructuredValueKind::Text:
            return kind ^ ends(*key.get_if<std::string>());
        case StructuredValueKind::Bytes:
            return kind ^ ends(*key.get_if<StructuredValue::Bytes>());
        case StructuredValueKind::Integer: {
            const auto& integer = *key.get_if<StructuredInteger>();
            return kind ^ ends(integer.magnitude) ^ (integer.negative ? 0x80 : 0);
        }
        case StructuredValueKind::Float: {
            const auto& f = *key.get_if<StructuredFloat>();
            return kind ^ (f.raw_bits << 8) ^ (static_cast<std::uint64_t>(f.width) << 4);
        }
        case StructuredValueKind::Bool:
            return kind ^ (*key.get_if<bool>() ? 0x80 : 0);
        default:
            return kind;
    }
}

// An index over the keys of one map, from key digest to entry positions. Equality alone
// decides; the digest only narrows the candidates. The first few keys are compared one by
// one instead: cheaper than hashing, and too few to be slow whatever they are.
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
    // Keys compared one by one before the table is built.
    static constexpr std::uint64_t LINEAR_KEYS = 16;

    bool rehash(std::uint64_t capacity);
    std::uint64_t mask() const { return slots_.size() - 1; }
    void insert(std::uint64_t digest, std::uint64_t position);
    // Charges one more key, and room for one more digest when a new one finds none left.
    Status pay_for_key(bool new_digest, Charger& charger) {
        if (auto charged = charger.charge(8); !charged) {
            return charged;
        }
        if (new_digest) {
            if (digests_ == room_) {
                if (auto charged = charger.charge(32); !charged) {
                    return charged;
                }
                ++room_;
            }
            ++digests_;
        }
        return {};
    }
    // Builds the table from the keys entered one by one so far.
    template <class KeyAt>
    bool build(KeyAt& key_at);

    std::vector<Slot> slots_;       // empty while the keys are compared one by one
    std::uint64_t capacity_ = 0;    // the table's size once built
    std::uint64_t first_room_ = 0;  // what init was asked for
    std::uint64_t room_ = 0;        // distinct digests paid for
    std::uint64_t digests_ = 0;     // distinct digests entered
    std::uint64_t positions_ = 0;   // keys entered
    std::uint64_t first_ = 0;       // the position of the first key entered
    std::array<std::uint64_t, LINEAR_KEYS> prints_{};  // of the keys compared one by one
};

template <class KeyAt>
bool KeyIndex::build(KeyAt& key_at) {
    try {
        slots_.resize(capacity_);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    for (std::uint64_t p = first_; p < first_ + positions_; ++p) {
        insert(structured_key_digest(key_at(p)), p);
    }
    return true;
}

template <class KeyAt>
std::expected<bool, StructuredValueError> KeyIndex::find_or_enter(const StructuredValue& key,
                                                                  std::uint64_t position,
                                                                  KeyAt key_at, Charger& charger) {
    if (slots_.empty() && positions_ < LINEAR_KEYS) {
        // Positions are entered in order, so the keys so far are first_ .. position - 1.
        if (positions_ == 0) {
            first_ = position;
        }
        const std::uint64_t print = key_print(key);
        for (std::uint64_t i = 0; i < positions_; ++i) {
            if (prints_[i] == print && structured_keys_equal(key_at(first_ + i), key)) {
                return true;
            }
        }
        // Every new key counts as a new digest here. Room is paid for twice the keys a map
        // can hold, so the count never reaches it and the charges match the table's.
        if (auto paid = pay_for_key(true, charger); !paid) {
            return std::unexpected(paid.error());
        }
        prints_[positions_++] = print;
        return false;
    }
    if (slots_.empty() && !build(key_at)) {
        return std::unexpected(structured_value_errors::Allocation{first_room_});
    }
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
    if (auto paid = pay_for_key(!digest_seen, charger); !paid) {
        return std::unexpected(paid.error());
    }
    if ((positions_ + 1) * 2 > slots_.size() && !rehash(slots_.size() * 2)) {
        return std::unexpected(structured_value_errors::Allocation{slots_.size() * 2});
    }
    insert(digest, position);
    ++positions_;
    return false;
}

}  // namespace quorvelin::value::detail
