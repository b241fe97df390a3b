// The bounded output on its own: the order of its refusals, the first refusal kept, and
// what a refused piece leaves behind.
#include "quorvelin/native/records/bounded_json_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::native::test {
namespace {

namespace ve = core::value_errors;
using core::ValueLimitKind;

core::ValueError expanded(std::uint64_t limit, std::uint64_t actual) {
    return ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, limit, actual};
}

TEST(BoundedJsonOutput, RefusalsInOrderKeepTheFirstAndLeaveTheOutputUnchanged) {
    core::ValueCodecLimits limits;
    limits.max_expanded_payload_bytes = 10;
    limits.max_reservation_bytes = 4;
    auto budget = core::new_request_budget(6);
    BoundedJsonOutput output(limits, budget);

    ASSERT_EQ(output.bounded_json_write("abc"), 3u);
    // Over the total limit (checked before the per-piece cap): actual is the total.
    auto refused = output.bounded_json_write("12345678");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "bounded JSON output rejected");
    // Over the per-piece cap, then over the budget: later refusals are not kept.
    EXPECT_FALSE(output.bounded_json_write("12345").has_value());
    EXPECT_FALSE(output.bounded_json_write("1234").has_value());
    EXPECT_EQ(output.rejection(), expanded(10, 11));
    EXPECT_EQ(output.written(), 3u);
    EXPECT_EQ(budget->reserved(), 3u);

    // The writer's side reports the kept refusal, which stays recorded for the caller.
    auto write = output.write("123456789");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), expanded(10, 11));
    EXPECT_EQ(output.take_rejection(), expanded(10, 11));
    EXPECT_EQ(output.take_rejection(), std::nullopt);

    // Each refusal on its own names its limit.
    EXPECT_FALSE(output.bounded_json_write("12345").has_value());
    EXPECT_EQ(output.take_rejection(), expanded(4, 5));
    EXPECT_FALSE(output.bounded_json_write("1234").has_value());
    EXPECT_EQ(output.take_rejection(), expanded(6, 4));  // the budget's limit, not its room

    // A refusal does not block later writes.
    ASSERT_EQ(output.bounded_json_write("de"), 2u);
    ASSERT_EQ(output.bounded_json_write(""), 0u);
    // The accepted pieces are held as one reservation of their total length.
    EXPECT_EQ(output.reservation_count(), 1u);
    auto [text, reservations] = std::move(output).into_text_and_reservations();
    EXPECT_EQ(std::string(text.begin(), text.end()), "abcde");
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].bytes(), 5u);
    EXPECT_EQ(budget->reserved(), 5u);
    reservations.clear();
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(BoundedJsonOutput, ExplicitRejectionIsKeptOnlyWhenFirst) {
    BoundedJsonOutput output({}, core::new_request_budget(8));
    EXPECT_EQ(output.bounded_json_rejection(ve::InvalidJson{"first"}).message,
              "bounded JSON output rejected");
    output.bounded_json_rejection(ve::Allocation{1});
    EXPECT_EQ(output.rejection(), core::ValueError(ve::InvalidJson{"first"}));
}

TEST(BoundedJsonOutput, GrowsGeometricallyHoldingOneReservation) {
    core::ValueCodecLimits limits;
    limits.max_expanded_payload_bytes = std::numeric_limits<std::uint64_t>::max();
    auto budget = core::new_request_budget(1 << 20);
    BoundedJsonOutput output(limits, budget);
    // A large text grows in few steps, and the capacity never exceeds what is needed by
    // more than a factor of two.
    const std::string piece(1000, 'x');
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(output.bounded_json_write(piece), piece.size());
    }
    auto [text, reservations] = std::move(output).into_text_and_reservations();
    EXPECT_EQ(text.size(), 1'000'000u);
    EXPECT_LE(text.capacity(), 2'000'000u);
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].bytes(), 1'000'000u);
}

TEST(BoundedJsonOutput, TinyPiecesAreChargedOneByOneUntilTheBudgetRefuses) {
    constexpr std::uint64_t kBudget = 100'000;
    auto budget = core::new_request_budget(kBudget);
    {
        BoundedJsonOutput output({}, budget);
        for (std::uint64_t i = 0; i < kBudget; ++i) {
            ASSERT_EQ(output.bounded_json_write(","), 1u);
        }
        EXPECT_EQ(output.reservation_count(), 1u);
        EXPECT_EQ(budget->reserved(), kBudget);
        // The piece that finds the budget full is refused on its own; the ones before stay.
        EXPECT_FALSE(output.bounded_json_write(",").has_value());
        EXPECT_EQ(output.take_rejection(), expanded(kBudget, 1));
        EXPECT_EQ(output.written(), kBudget);
        EXPECT_EQ(budget->reserved(), kBudget);
    }
    EXPECT_EQ(budget->reserved(), 0u);
}

// Between any two writes the budget holds exactly the bytes accepted, and the text is
// exactly those bytes, however the pieces fall against the buffer's growth.
TEST(BoundedJsonOutput, HoldsExactlyTheAcceptedBytesAfterEveryPiece) {
    auto budget = core::new_request_budget(1 << 20);
    BoundedJsonOutput output({}, budget);
    std::string expected;
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string piece(i % 37, static_cast<char>('a' + i % 26));
        ASSERT_EQ(output.bounded_json_write(piece), piece.size());
        expected += piece;
        ASSERT_EQ(output.written(), expected.size());
        ASSERT_EQ(budget->reserved(), expected.size());
    }
    auto [text, reservations] = std::move(output).into_text_and_reservations();
    EXPECT_EQ(std::string(text.begin(), text.end()), expected);
    EXPECT_EQ(budget->reserved(), expected.size());
}

}  // namespace
}  // namespace quorvelin::native::test
