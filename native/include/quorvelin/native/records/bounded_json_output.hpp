#pragma once

// The sink a structured result is rendered into: it refuses to grow past the codec's value
// limits and charges every accepted piece to the codec's budget, as it comes, into one
// reservation that grows with the text. On success the text and that reservation move into
// the result record as they are, so the bytes stay counted until the caller frees the record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/json/canonical_json.hpp"

namespace quorvelin::native {

// The only text a refused write reports; the refusal itself is kept in the output.
inline constexpr std::string_view BOUNDED_JSON_REJECTED = "bounded JSON output rejected";

struct BoundedJsonWriteError {
    std::string_view message = BOUNDED_JSON_REJECTED;
};

class BoundedJsonOutput final : public core::JsonOutput {
  public:
    BoundedJsonOutput(const core::ValueCodecLimits& limits,
                      std::shared_ptr<core::RequestBudget> budget);

    // Accepts the whole piece (its length) or nothing.
    std::expected<std::size_t, BoundedJsonWriteError> bounded_json_write(std::string_view piece);
    // Keeps `error` unless a refusal is already recorded: the first one is what is reported.
    BoundedJsonWriteError bounded_json_rejection(core::ValueError error);
    std::optional<core::ValueError> take_rejection();

    struct TextAndReservations {
        std::vector<std::uint8_t> text;
        std::vector<core::RequestBudgetReservation> reservations;
    };
    TextAndReservations into_text_and_reservations() &&;

    // The writer's side: a refusal reports the recorded error, which stays recorded.
    std::expected<void, core::ValueError> write(std::string_view bytes) override;

    std::uint64_t written() const { return text_.size(); }
    const std::optional<core::ValueError>& rejection() const { return rejection_; }
    std::size_t reservation_count() const { return reservations_.size(); }

  private:
    std::expected<std::size_t, BoundedJsonWriteError> refuse(core::ValueError error);
    // Charges the first accepted piece, which becomes the one reservation; the refusal
    // to record, if any.
    std::optional<core::ValueError> charge_first(std::uint64_t n, std::uint64_t total);
    // Room for `extra` more bytes, grown geometrically (never past the expanded-payload
    // limit) so that a rendering of many pieces stays linear.
    bool make_room(std::uint64_t extra) noexcept;

    std::optional<core::ValueError> rejection_;
    core::ValueCodecLimits limits_;
    std::shared_ptr<core::RequestBudget> budget_;
    std::vector<std::uint8_t> text_;  // the accepted bytes; its capacity is the room
    std::vector<core::RequestBudgetReservation> reservations_;
};

}  // namespace quorvelin::native
