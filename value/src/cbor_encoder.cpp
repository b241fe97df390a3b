/*
 * Encodes a StructuredValue tree as CBOR, walking it with an explicit stack of pointers instead of
 * recursion. run pops one value at a time, writes its head and content, and for an array or map
 * pushes the children in reverse so that they come off in document order. Output passes through
 * write, which enforces the size limit and charges the budget before the buffer grows. Heads take
 * their shortest form and integers their smallest encoding, while map entries keep their given
 * order. Depth, item totals and map keys are checked before a container's head is written.
 */
#include <algorithm>
#include <array>
#include <span>

#include "cbor_support.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace quorvelin::value {

namespace {

using namespace detail;
namespace sve = structured_value_errors;
using enum StructuredValueLimitKind;

constexpr std::uint64_t WORK_ENTRY_CHARGE = 16;

// A value waiting to be written. The pointer refers into the caller's tree, which must not change
// during the run; depth is the number of containers around it.
struct Work {
    const StructuredValue* value;
    std::uint64_t depth;
};

// Tells whether the raw bits fit the stated width. 0x10000 as Bits16 is refused, as writing two
// bytes would drop its top bit.
bool float_bits_fit(const StructuredFloat& f) {
    switch (f.width) {
        case FloatWidth::Bits16:
            return f.raw_bits <= 0xFFFF;
        case FloatWidth::Bits32:
            return f.raw_bits <= 0xFFFF'FFFF;
        case FloatWidth::Bits64:
            return true;
    }
    return false;
}

// Serves a single run, since output_ and items_ are never reset, and refers to the caller's limits
// instead of copying them.
class Encoder {
  public:
    Encoder(const StructuredValueLimits& limits, std::uint64_t allocation_limit,
            AllocationBudget& budget)
        : limits_(limits), charger_(allocation_limit, budget) {}

    std::expected<std::vector<std::uint8_t>, StructuredValueError> run(const StructuredValue& root);

  private:
    Status write(std::span<const std::uint8_t> bytes);
    Status write_head(std::uint8_t major, std::uint64_t argument);
    Status write_integer(const StructuredInteger& integer);
    Status push(const StructuredValue& value, std::uint64_t depth);
    Status check_children(std::uint64_t children, std::uint64_t depth);
    Status validate_keys(const StructuredValue::Map& entries);

    const StructuredValueLimits& limits_;
    Charger charger_;
    std::vector<std::uint8_t> output_;
    std::vector<Work> stack_;
    std::uint64_t pushed_ = 0;  // work entries charged so far
    std::uint64_t items_ = 0;
    std::uint64_t pending_ = 0;
};

Status Encoder::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    // The limit is tested first, then the charge, then the growth, so a refused write leaves the
    // content of output_ as it was.
    const std::uint64_t length = saturating_add(output_.size(), bytes.size());
    if (length > limits_.bytes) {
        return fail(sve::ResourceLimit{Bytes, limits_.bytes, length});
    }
    if (auto charged = charger_.charge(bytes.size()); !charged) {
        return charged;
    }
    // Amortised growth, never past the output limit.
    if (!grow_within(output_, length, limits_.bytes)) {
        return fail(sve::Allocation{length});
    }
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    return {};
}

// Writes a major type and its argument in the shortest form, big-endian. Up to 23 the argument
// sits in the initial byte; 500 in major type 0 has width 2 and gives 19 01 F4.
Status Encoder::write_head(std::uint8_t major, std::uint64_t argument) {
    std::array<std::uint8_t, 9> head{};
    std::size_t width = 0;
    auto initial = static_cast<std::uint8_t>(major << 5);
    if (argument <= 23) {
        initial |= static_cast<std::uint8_t>(argument);
    } else if (argument <= 0xFF) {
        initial |= 24;
        width = 1;
    } else if (argument <= 0xFFFF) {
        initial |= 25;
        width = 2;
    } else if (argument <= 0xFFFF'FFFF) {
        initial |= 26;
        width = 4;
    } else {
        initial |= 27;
        width = 8;
    }
    head[0] = initial;
    for (std::size_t i = 0; i < width; ++i) {
        head[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (width - 1 - i)));
    }
    return write(std::span(head).first(1 + width));
}

Status Encoder::write_integer(const StructuredInteger& integer) {
    const auto& magnitude = integer.magnitude;
    if (magnitude.size() > limits_.integer_bytes) {
        return fail(sve::ResourceLimit{IntegerBytes, limits_.integer_bytes, magnitude.size()});
    }
    // The stored size is charged, leading zeros included, because the copy further down reserves
    // that much.
    if (auto charged = charger_.charge(magnitude.size()); !charged) {
        return charged;
    }
    // Leading zero bytes never change the value; a tree built by hand may carry them.
    const auto significant = std::span(magnitude).subspan(static_cast<std::size_t>(
        std::find_if(magnitude.begin(), magnitude.end(), [](auto b) { return b != 0; }) -
        magnitude.begin()));
    if (significant.size() <= 8) {
        // The common case needs no copy: a negative integer is written as n = |v| - 1, a
        // negative zero as zero.
        std::uint64_t argument = 0;
        for (const auto byte : significant) {
            argument = (argument << 8) | byte;
        }
        // -256 is stored as 01 00, so argument is 256 and 255 goes out under major type 1 as 38
        // FF. Without the zero test, a negative zero would wrap to the largest argument.
        const bool negative = integer.negative && argument != 0;
        return write_head(negative ? 1 : 0, negative ? argument - 1 : argument);
    }
    std::vector<std::uint8_t> copy;
    if (!reserve_exact(copy, magnitude.size())) {
        return fail(sve::Allocation{magnitude.size()});
    }
    copy.assign(significant.begin(), significant.end());
    // A negative integer is written as n = |v| - 1; a negative zero is written as zero.
    const bool negative = integer.negative && !copy.empty();
    if (negative) {
        // Subtracts one with a borrow: a zero byte turns into FF and passes it on, and the first
        // nonzero byte ends the loop. One exists, since significant starts with it.
        for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
            if ((*it)-- != 0) {
                break;
            }
        }
        copy.erase(copy.begin(),
                   std::find_if(copy.begin(), copy.end(), [](auto b) { return b != 0; }));
    }
    // Subtracting one can shrink nine bytes to eight. -2^64 is 01 and eight zero bytes, becomes
    // eight FF bytes and fits a plain head starting with 3B.
    if (copy.size() <= 8) {
        std::uint64_t argument = 0;
        for (const auto byte : copy) {
            argument = (argument << 8) | byte;
        }
        return write_head(negative ? 1 : 0, argument);
    }
    // What is left needs a bignum: tag 2, or 3 when negative, then a byte string. -(2^64 + 1)
    // gives C3 49, then 01 and eight zero bytes.
    if (auto written = write_head(6, negative ? 3 : 2); !written) {
        return written;
    }
    if (auto written = write_head(2, copy.size()); !written) {
        return written;
    }
    return write(copy);
}

// Callers must charge for their entries and raise pushed_ before they push, as pushed_ caps the
// growth. The pointer stored is to value itself, so it must not be a temporary.
Status Encoder::push(const StructuredValue& value, std::uint64_t depth) {
    // The work stack holds at most what has been charged for it.
    if (!grow_within(stack_, stack_.size() + 1, pushed_)) {
        return fail(sve::Allocation{stack_.size() + 1});
    }
    stack_.push_back(Work{&value, depth});
    return {};
}

// Runs before a container's head is written. items_ already includes the container and pending_ no
// longer does, so total counts nothing twice. With a limit of 10, items_ at 3 and pending_ at 2,
// six children give 11 and fail.
Status Encoder::check_children(std::uint64_t children, std::uint64_t depth) {
    if (depth >= limits_.depth) {
        return fail(sve::ResourceLimit{Depth, limits_.depth, depth + 1});
    }
    if (children > limits_.items) {
        return fail(sve::ResourceLimit{Items, limits_.items, children});
    }
    const std::uint64_t total = saturating_add(saturating_add(pending_, children), items_);
    if (total > limits_.items) {
        return fail(sve::ResourceLimit{Items, limits_.items, total});
    }
    return {};
}

// Checks a map's keys together, before its head is written; run writes them later as ordinary
// values. A container key or a duplicate is reported by its entry position.
Status Encoder::validate_keys(const StructuredValue::Map& entries) {
    const std::uint64_t n = entries.size();
    if (auto charged = charger_.charge(saturating_mul(n, MAP_INDEX_CHARGE)); !charged) {
        return charged;
    }
    KeyIndex index;
    if (!index.init(2 * n)) {
        return fail(sve::Allocation{2 * n});
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const StructuredValue& key = entries[i].key;
        if (key.is_container()) {
            return fail(sve::NonScalarKey{i});
        }
        // Bits beyond the width are refused before the key enters the index, so they never take
        // part in the duplicate check.
        if (const auto* f = key.get_if<StructuredFloat>(); f && !float_bits_fit(*f)) {
            return fail(sve::InvalidFloat{f->width, f->raw_bits});
        }
        auto duplicate = index.find_or_enter(
            key, i,
            [&entries](std::uint64_t position) -> const StructuredValue& {
                return entries[position].key;
            },
            charger_);
        if (!duplicate) {
            return fail(duplicate.error());
        }
        if (*duplicate) {
            return fail(sve::DuplicateKey{i});
        }
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, StructuredValueError> Encoder::run(
    const StructuredValue& root) {
    if (auto valid = validate_limits(limits_); !valid) {
        return fail(valid.error());
    }
    // push needs pushed_ to cover the entry, so the root is charged and counted first.
    if (auto charged = charger_.charge(WORK_ENTRY_CHARGE); !charged) {
        return fail(charged.error());
    }
    pushed_ = 1;
    if (auto pushed = push(root, 0); !pushed) {
        return fail(pushed.error());
    }
    pending_ = 1;
    while (!stack_.empty()) {
        // Copied, since pop_back and later pushes would invalidate a reference into the stack.
        const Work work = stack_.back();
        stack_.pop_back();
        if (++items_ > limits_.items) {
            return fail(sve::ResourceLimit{Items, limits_.items, items_});
        }
        --pending_;
        const StructuredValue& value = *work.value;
        Status written;
        switch (value.kind()) {
            case StructuredValueKind::Undefined:
                written = write_head(7, 23);
                break;
            case StructuredValueKind::Null:
                written = write_head(7, 22);
                break;
            case StructuredValueKind::Bool:
                written = write_head(7, *value.get_if<bool>() ? 21 : 20);
                break;
            case StructuredValueKind::Float: {
                const auto& f = *value.get_if<StructuredFloat>();
                if (!float_bits_fit(f)) {
                    return fail(sve::InvalidFloat{f.width, f.raw_bits});
                }
                const std::size_t width = f.width == FloatWidth::Bits16   ? 2
                                          : f.width == FloatWidth::Bits32 ? 4
                                                                          : 8;
                std::array<std::uint8_t, 9> bytes{};
                // Gives F9, FA or FB for 16, 32 and 64 bits. This needs the FloatWidth enumerators
                // to be numbered 0, 1 and 2 in that order.
                bytes[0] = static_cast<std::uint8_t>(0xF9 + static_cast<int>(f.width));
                for (std::size_t i = 0; i < width; ++i) {
                    bytes[1 + i] = static_cast<std::uint8_t>(f.raw_bits >> (8 * (width - 1 - i)));
                }
                written = write(std::span(bytes).first(1 + width));
                break;
            }
            case StructuredValueKind::Integer:
                written = write_integer(*value.get_if<StructuredInteger>());
                break;
            case StructuredValueKind::Text: {
                const auto& text = *value.get_if<std::string>();
                written = write_head(3, text.size());
                if (written) {
                    written = write(
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                }
                break;
            }
            case StructuredValueKind::Bytes: {
                const auto& bytes = *value.get_if<StructuredValue::Bytes>();
                written = write_head(2, bytes.size());
                if (written) {
                    written = write(bytes);
                }
                break;
            }
            case StructuredValueKind::Array: {
                const auto& items = *value.get_if<StructuredValue::Array>();
                const std::uint64_t n = items.size();
                if (auto checked = check_children(n, work.depth); !checked) {
                    return fail(checked.error());
                }
                if (written = write_head(4, n); !written) {
                    break;
                }
                if (written = charger_.charge(saturating_mul(n, WORK_ENTRY_CHARGE)); !written) {
                    break;
                }
                pushed_ += n;
                // The stack gives back the last entry first, so pushing from the end makes the
                // first item the next one written, followed by its own children before the second.
                for (auto it = items.rbegin(); it != items.rend() && written; ++it) {
                    written = push(*it, work.depth + 1);
                }
                pending_ += n;
                break;
            }
            case StructuredValueKind::Map: {
                const auto& entries = *value.get_if<StructuredValue::Map>();
                const std::uint64_t n = entries.size();
                if (auto checked = check_children(saturating_mul(n, 2), work.depth); !checked) {
                    return fail(checked.error());
                }
                if (written = validate_keys(entries); !written) {
                    break;
                }
                if (written = write_head(5, n); !written) {
                    break;
                }
                if (written = charger_.charge(saturating_mul(n, 2 * WORK_ENTRY_CHARGE)); !written) {
                    break;
                }
                pushed_ += 2 * n;
                // The value goes below its key, so the key is written first. For entries a and b
                // the stack holds, from the bottom, b's value, b's key, a's value, a's key.
                for (auto it = entries.rbegin(); it != entries.rend() && written; ++it) {
                    written = push(it->value, work.depth + 1);
                    if (written) {
                        written = push(it->key, work.depth + 1);
                    }
                }
                pending_ += 2 * n;
                break;
            }
        }
        if (!written) {
            return fail(written.error());
        }
    }
    return std::move(output_);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, StructuredValueError> encode_structured_value(
    const StructuredValue& value, const StructuredValueLimits& limits,
    std::uint64_t allocation_limit, AllocationBudget& budget) {
    return Encoder(limits, allocation_limit, budget).run(value);
}

}  // namespace quorvelin::value
