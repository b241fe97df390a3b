#include "quorvelin/core/json/canonical_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "json_number.hpp"
#include "quorvelin/core/budget/conversion_budget.hpp"

namespace quorvelin::core {

namespace {

using Status = std::expected<void, ValueError>;

// The next code point of UTF-8 text as UTF-16 units (high, low; low 0 inside the BMP).
// A byte that starts no valid sequence stands for itself.
std::pair<std::uint32_t, std::uint32_t> next_utf16(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    if (i + length > text.size()) {
        length = 1;
    }
    std::uint32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    if (cp >= 0x10000) {
        return {0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)};
    }
    return {cp, 0};
}

// Most pieces are a few bytes: copied with at most two loads and stores instead of a call.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
    const auto pair = [&]<std::size_t W>() {
        std::array<char, W> head;
        std::array<char, W> tail;
        std::memcpy(head.data(), from, W);
        std::memcpy(tail.data(), from + n - W, W);
        std::memcpy(to, head.data(), W);
        std::memcpy(to + n - W, tail.data(), W);
    };
    if (n >= 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        pair.template operator()<8>();
    } else if (n >= 4) {
        pair.template operator()<4>();
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Keeps the text within the expanded-payload limit and charges every write to the budget
// before it is appended. A write that finds the bytes already charged takes them from what
// an earlier grant took ahead; the budget sees a refusal exactly where charging each
// write alone would have been refused, and what is left over goes back with the text.
// Others sharing the budget see the credit as reserve_ahead_into describes.
class BudgetedOutput final : public JsonOutput {
  public:
    BudgetedOutput(const ValueCodecLimits& limits, const std::shared_ptr<RequestBudget>& budget)
        : limits_(limits), budget_(budget) {}

    // Inlined into the writer: a piece that passes every check of write_charged because it
    // is covered by the credit and by the room already allocated is copied straight in.
    [[gnu::always_inline]] Status write(std::string_view bytes) override {
        const std::uint64_t n = bytes.size();
        if (n <= ahead_ && n <= room_ - length_ && n <= limits_.max_reservation_bytes) {
            ahead_ -= n;
            copy_short(text_.data() + length_, bytes.data(), n);
            length_ += n;
            return {};
        }
        return write_charged(bytes);
    }

    CanonicalJson take() {
        give_back_credit(reservations_, ahead_);
        text_.resize(length_);
        return CanonicalJson{std::move(reservations_), std::move(text_)};
    }

  private:
    [[gnu::noinline]] Status write_charged(std::string_view bytes) {
        const std::uint64_t n = bytes.size();
        const std::uint64_t total = length_ + n;
        if (total > limits_.max_expanded_payload_bytes) {
            return std::unexpected(value_errors::ResourceLimit{
                ValueLimitKind::ExpandedPayloadBytes, limits_.max_expanded_payload_bytes, total});
        }
        if (n > limits_.max_reservation_bytes) {
            return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                               limits_.max_reservation_bytes, n});
        }
        if (n <= ahead_) {
            ahead_ -= n;
        } else if (auto charged = charge(n, total); !charged) {
            return charged;
        }
        if (total > room_) {
            try {
                // Amortised growth, never past the output limit. The string is kept as long
                // as its room, so that pieces are copied in without the string's own checks;
                // cut to the text first, growing copies only what was written.
                text_.resize(length_);
                text_.reserve(std::min<std::uint64_t>(std::max<std::uint64_t>(total, 2 * room_),
                                                      limits_.max_expanded_payload_bytes));
                // Bytes past the text are written before they are read: no need to clear them.
                text_.resize_and_overwrite(text_.capacity(),
                                           [](char*, std::size_t size) { return size; });
            } catch (const std::bad_alloc&) {
                return std::unexpected(value_errors::Allocation{n});
            }
            room_ = std::min<std::uint64_t>(text_.size(), limits_.max_expanded_payload_bytes);
        }
        std::memcpy(text_.data() + length_, bytes.data(), n);
        length_ = total;
        return {};
    }

    // Charges a write of `n` bytes (the text then `total` long) beyond the bytes taken
    // ahead; the grant joins the output's reservations and is released with them.
    Status charge(std::uint64_t n, std::uint64_t total) {
        switch (reserve_ahead_into(reservations_, budget_, n, ahead_,
                                   limits_.max_expanded_payload_bytes - total)) {
            case ReserveInto::Granted:
                return {};
            case ReserveInto::Refused:
                return std::unexpected(value_errors::ResourceLimit{
                    ValueLimitKind::ExpandedPayloadBytes, budget_->limit(), n});
            case ReserveInto::ListFull:
                break;
        }
        return std::unexpected(value_errors::Allocation{1});
    }

    const ValueCodecLimits& limits_;
    const std::shared_ptr<RequestBudget>& budget_;
    std::vector<RequestBudgetReservation> reservations_;
    std::uint64_t ahead_ = 0;  // charged, not yet written
    std::string text_;         // the text is its first length_ bytes
    std::uint64_t length_ = 0;
    std::uint64_t room_ = 0;  // bytes text_ holds, at most the output limit
};

template <class Output>
Status write_string(std::string_view text, Output& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (auto w = out.write("\""); !w) {
        return w;
    }
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        std::array<char, 6> escape{};
        std::size_t length = 2;
        escape[0] = '\\';
        switch (c) {
            case '"':
                escape[1] = '"';
                break;
            case '\\':
                escape[1] = '\\';
                break;
            case 0x08:
                escape[1] = 'b';
                break;
            case 0x09:
                escape[1] = 't';
                break;
            case 0x0A:
                escape[1] = 'n';
                break;
            case 0x0C:
                escape[1] = 'f';
                break;
            case 0x0D:
                escape[1] = 'r';
                break;
            default:
                escape = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                length = 6;
        }
        if (i > run) {
            if (auto w = out.write(text.substr(run, i - run)); !w) {
                return w;
            }
        }
        if (auto w = out.write({escape.data(), length}); !w) {
            return w;
        }
        run = i + 1;
    }
    if (run < text.size()) {
        if (auto w = out.write(text.substr(run)); !w) {
            return w;
        }
    }
    return out.write("\"");
}

struct WriteFrame {
    JsonValue* container;
    std::size_t next;
    std::uint64_t depth;
};

template <class Output>
Status write_tree(JsonValue& root, std::uint64_t structured_depth, Output& output);

void sort_members(JsonValue::Object& members);

}  // namespace

bool utf16_less(std::string_view a, std::string_view b) {
    // Bytes and UTF-16 units order alike while both texts are ASCII, so the decoding starts
    // at the first byte that is not, where both texts agree on everything before.
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t k = 0;
    while (k < common && a[k] == b[k] && static_cast<std::uint8_t>(a[k]) < 0x80) {
        ++k;
    }
    if (k == common) {
        return a.size() < b.size();
    }
    const auto a_byte = static_cast<std::uint8_t>(a[k]);
    const auto b_byte = static_cast<std::uint8_t>(b[k]);
    if (a_byte < 0x80 && b_byte < 0x80) {
        return a_byte < b_byte;
    }
    std::size_t i = k;
    std::size_t j = k;
    while (i < a.size() && j < b.size()) {
        const auto x = next_utf16(a, i);
        const auto y = next_utf16(b, j);
        if (x != y) {
            return x < y;
        }
    }
    return i == a.size() && j < b.size();
}

std::expected<void, ValueError> write_canonical_json(JsonValue& root,
                                                     std::uint64_t structured_depth,
                                                     JsonOutput& output) {
    return write_tree(root, structured_depth, output);
}

namespace {

// One body for every output; the final BudgetedOutput's writes are direct calls.
template <class Output>
Status write_tree(JsonValue& root, std::uint64_t structured_depth, Output& output) {
    std::vector<WriteFrame> stack;
    // Writes a scalar, or opens a container (pushed unless empty).
    const auto emit = [&](JsonValue& value, std::uint64_t depth) -> Status {
        switch (value.kind()) {
            case JsonKind::Null:
                return output.write("null");
            case JsonKind::Bool:
                return output.write(*value.get_if<bool>() ? "true" : "false");
            case JsonKind::Number: {
                const double number = *value.get_if<double>();
                if (!std::isfinite(number)) {
                    return std::unexpected(
                        value_errors::InvalidJson{"NaN and +/-Infinity are not permitted in JSON"});
                }
                std::array<char, detail::JSON_NUMBER_CHARS> text;
                return output.write({text.data(), detail::format_json_number(number, text)});
            }
            case JsonKind::String:
                return write_string(*value.get_if<std::string>(), output);
            case JsonKind::Array:
            case JsonKind::Object:
                break;
        }
        if (depth >= structured_depth) {
            return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::StructuredValue,
                                                               structured_depth, depth + 1});
        }
        const bool is_object = value.kind() == JsonKind::Object;
        std::size_t size = 0;
        if (is_object) {
            auto& members = *value.get_if<JsonValue::Object>();
            sort_members(members);
            size = members.size();
        } else {
            size = value.get_if<JsonValue::Array>()->size();
        }
        if (auto w = output.write(is_object ? "{" : "["); !w) {
            return w;
        }
        if (size == 0) {
            return output.write(is_object ? "}" : "]");
        }
        stack.push_back(WriteFrame{&value, 0, depth});
        return {};
    };

    if (auto w = emit(root, 0); !w) {
        return w;
    }
    while (!stack.empty()) {
        WriteFrame& frame = stack.back();
        const bool is_object = frame.container->kind() == JsonKind::Object;
        const std::size_t size = is_object ? frame.container->get_if<JsonValue::Object>()->size()
                                           : frame.container->get_if<JsonValue::Array>()->size();
        if (frame.next == size) {
            stack.pop_back();
            if (auto w = output.write(is_object ? "}" : "]"); !w) {
                return w;
            }
            continue;
        }
        const std::size_t index = frame.next++;
        const std::uint64_t depth = frame.depth + 1;
        if (index > 0) {
            if (auto w = output.write(","); !w) {
                return w;
            }
        }
        JsonValue* child = nullptr;
        if (is_object) {
            auto& member = (*frame.container->get_if<JsonValue::Object>())[index];
            if (auto w = write_string(member.name, output); !w) {
                return w;
            }
            if (auto w = output.write(":"); !w) {
                return w;
            }
            child = &member.value;
        } else {
            child = &(*frame.container->get_if<JsonValue::Array>())[index];
        }
        if (auto w = emit(*child, depth); !w) {
            return w;
        }
    }
    return {};
}

// Stable, by the names' UTF-16 units. A tree written before is already in order (the
// writer leaves its objects sorted), so that is checked first; small objects are sorted
// in place by insertion, larger ones by the library's merge sort.
void sort_members(JsonValue::Object& members) {
    const auto less = [](const JsonMember& x, const JsonMember& y) {
        return utf16_less(x.name, y.name);
    };
    std::size_t sorted = 1;
    while (sorted < members.size() && !less(members[sorted], members[sorted - 1])) {
        ++sorted;
    }
    if (sorted >= members.size()) {
        return;
    }
    constexpr std::size_t INSERTION_MAX = 16;
    if (members.size() > INSERTION_MAX) {
        std::stable_sort(members.begin(), members.end(), less);
        return;
    }
    for (std::size_t i = sorted; i < members.size(); ++i) {
        if (!less(members[i], members[i - 1])) {
            continue;
        }
        JsonMember moving = std::move(members[i]);
        std::size_t j = i;
        for (; j > 0 && less(moving, members[j - 1]); --j) {
            members[j] = std::move(members[j - 1]);
        }
        members[j] = std::move(moving);
    }
}

}  // namespace

std::expected<CanonicalJson, ValueError> encode_canonical_json(
    JsonValue& value, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget) {
    BudgetedOutput output(limits, budget);
    if (auto written = write_tree(value, limits.max_structured_depth, output); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return output.take();
}

}  // namespace quorvelin::core
