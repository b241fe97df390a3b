#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/json/json_value.hpp"

namespace quorvelin::core {

// Where canonical text goes, one piece at a time (each bracket, brace, comma, colon,
// quotation mark, escape and text run, and each number or literal whole). A write takes
// all of its bytes or refuses with the error to report.
class JsonOutput {
  public:
    virtual ~JsonOutput() = default;
    virtual std::expected<void, ValueError> write(std::string_view bytes) = 0;

  protected:
    JsonOutput() = default;
    JsonOutput(const JsonOutput&) = default;
    JsonOutput& operator=(const JsonOutput&) = default;
};

// Canonical text with the reservations that hold it in the budget.
struct CanonicalJson {
    std::vector<RequestBudgetReservation> reservations;
    std::string text;
};

// RFC 8785 text: ECMAScript number forms, members sorted by their names' UTF-16 code
// units (in place: the tree's objects are left sorted), no whitespace. The text stays
// within the expanded-payload limit and every write is reserved in `budget` first.
std::expected<CanonicalJson, ValueError> encode_canonical_json(
    JsonValue& value, const ValueCodecLimits& limits, const std::shared_ptr<RequestBudget>& budget);

// The same writer into another output; containers nest at most `structured_depth` deep.
std::expected<void, ValueError> write_canonical_json(JsonValue& value,
                                                     std::uint64_t structured_depth,
                                                     JsonOutput& output);

// Whether `a` sorts before `b` as sequences of UTF-16 code units.
bool utf16_less(std::string_view a, std::string_view b);

}  // namespace quorvelin::core
