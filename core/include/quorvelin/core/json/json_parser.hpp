#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/json/json_value.hpp"

namespace quorvelin::core {

// A parsed tree with the reservations that hold its memory in the budget. The tree is
// released before its reservations.
struct ParsedJson {
    std::vector<RequestBudgetReservation> reservations;
    JsonValue value;
};

// Strict JSON (RFC 8259) under the value-format limits. Every byte kept is reserved in
// `budget` first; integers must be exact binary64 values and numbers finite. Syntax
// errors are InvalidJson with the reader's text and " at line {} column {}".
std::expected<ParsedJson, ValueError> parse_json_value(
    std::span<const std::uint8_t> text, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget);
std::expected<ParsedJson, ValueError> parse_json_value(
    std::string_view text, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget);

// Any JSON document, read by the same reader without the value format's rules: no budget
// or limits but the reader's nesting (127 containers inside one another), numbers as
// finite binary64 values, and a member name given twice keeps its last value. Syntax
// errors are InvalidJson as above.
std::expected<JsonValue, ValueError> read_json_document(std::span<const std::uint8_t> text);

// What an outline tells of one member of the top-level object: its last value's kind, and
// for an array whether every element is a string.
struct JsonMemberOutline {
    JsonKind kind = JsonKind::Null;
    bool only_strings = false;
    bool operator==(const JsonMemberOutline&) const = default;
};

// The document's outline: the root's kind and, for each of the names asked for, what the
// top-level object holds under it (nothing when the root is no object or lacks the name).
// `finished` is false, and nothing else is set, when the reading stopped at its time limit.
struct JsonDocumentOutline {
    bool finished = true;
    JsonKind root = JsonKind::Null;
    std::vector<std::optional<JsonMemberOutline>> members;
};

// Reads a document exactly as read_json_document does (the same acceptance and the same
// errors) but keeps no tree: besides the outline, memory stays within the longest string
// plus the open containers, whatever the document holds. With `give_up_at`, the reading
// stops once that instant has passed.
std::expected<JsonDocumentOutline, ValueError> outline_json_document(
    std::span<const std::uint8_t> text, std::span<const std::string_view> names,
    std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);

}  // namespace quorvelin::core
