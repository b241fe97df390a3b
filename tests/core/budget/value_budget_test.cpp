/*
 * Checks how memory budgets bound the encoding, decoding and copying of values. A request budget
 * sets the total and a cap limits one reservation; granted bytes stay held by a vector of
 * reservations until it is cleared, which the tests watch through reserved(). The long test runs
 * the structured value codec against a plain reference budget and against CodecAllocationBudget,
 * and wants the same outcome and the same bytes held from both.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/core/budget/value_codec_budget.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace quorvelin::core {
namespace {

TEST(CodecAllocationBudget, RefusesAboveTheCapAndKeepsGrants) {
    ValueCodecBudget codec_budget(new_request_budget(100));
    std::vector<RequestBudgetReservation> reservations;
    // The cap of 40 bounds one request, the budget of 100 bounds their sum: 41 fails on the cap,
    // and after two grants of 40 a third would need 120.
    CodecAllocationBudget allocation(codec_budget, 40, reservations);
    EXPECT_FALSE(allocation.try_reserve(41));
    EXPECT_EQ(codec_budget.get()->reserved(), 0u);
    EXPECT_TRUE(allocation.try_reserve(40));
    EXPECT_TRUE(allocation.try_reserve(40));
    EXPECT_FALSE(allocation.try_reserve(40));  // the budget has 20 left
    EXPECT_TRUE(allocation.try_reserve(0));
    EXPECT_EQ(reservations.size(), 1u);  // grants in one budget are held as one
    EXPECT_EQ(codec_budget.get()->reserved(), 80u);
    // The reservations own the bytes, not the allocation object: clearing the vector gives back
    // all 80 while the allocation is still alive.
    reservations.clear();
    EXPECT_EQ(codec_budget.get()->reserved(), 0u);
}

TEST(CodecAllocationBudget, OwnBudgetIsCreatedOnceOnFirstUse) {
    ValueCodecBudget codec_budget;
    EXPECT_EQ(codec_budget.attached(), nullptr);
    const auto own = codec_budget.get();
    EXPECT_EQ(own->limit(), DEFAULT_CODEC_BUDGET_BYTES);
    EXPECT_EQ(own->limit(), 67'108'864u);
    // A second get() must return the same budget, or bytes reserved through one pointer would not
    // count against the other.
    EXPECT_EQ(codec_budget.get(), own);
    std::vector<RequestBudgetReservation> reservations;
    CodecAllocationBudget allocation(codec_budget, DEFAULT_CODEC_BUDGET_BYTES, reservations);
    EXPECT_TRUE(allocation.try_reserve(DEFAULT_CODEC_BUDGET_BYTES));
    EXPECT_EQ(own->reserved(), DEFAULT_CODEC_BUDGET_BYTES);
}

// Grants one request at a time, up to `limit` in all and `cap` each: what charging every
// allocation exactly decides.
class ExactBudget final : public value::AllocationBudget {
  public:
    ExactBudget(std::uint64_t limit, std::uint64_t cap) : limit_(limit), cap_(cap) {}
    bool try_reserve(std::uint64_t bytes) override {
        // granted stays within limit_, so the subtraction cannot wrap, while granted + bytes could
        // with a limit of UINT64_MAX. With a limit of 100 and 80 granted, 40 is refused because
        // only 20 are left.
        if (bytes > cap_ || bytes > limit_ - granted) {
            return false;
        }
        granted += bytes;
        return true;
    }
    std::uint64_t granted = 0;

  private:
    std::uint64_t limit_;
    std::uint64_t cap_;
};

TEST(CodecAllocationBudget, ChargingAheadHoldsAndRefusesExactly) {
    using value::StructuredValue;
    StructuredValue::Array records;
    for (int i = 0; i < 300; ++i) {
        StructuredValue::Map record;
        record.push_back({StructuredValue::text("id"), StructuredValue::unsigned_integer(i)});
        record.push_back(
            {StructuredValue::text("name"),
             StructuredValue::text(std::string(static_cast<std::size_t>(i % 40), 'n'))});
        records.push_back(StructuredValue::map(std::move(record)));
    }
    records.push_back(StructuredValue::text(std::string(500, 'x')));  // above a cap of 400
    const auto tree = StructuredValue::array(std::move(records));
    const value::StructuredValueLimits limits{};
    value::UnboundedAllocationBudget unbounded;
    const auto input = value::encode_structured_value(tree, limits, 1 << 26, unbounded).value();
    // Neither bound can be reached, so granted ends as the sum of everything the decode asked for;
    // the limits below are built from that total.
    ExactBudget measure(UINT64_MAX, UINT64_MAX);
    ASSERT_TRUE(value::decode_structured_value(input, limits, 1 << 26, measure));
    const std::uint64_t total = measure.granted;

    for (const std::uint64_t cap : {std::uint64_t{1} << 20, std::uint64_t{400}}) {
        // Ample, exactly a decode's total, one byte short of it, half and about two thirds, so
        // refusals fall at different points of a run. Encoding is held to the same figures, though
        // the total was measured on a decode.
        for (const std::uint64_t limit : {4 * total, total, total - 1, total / 2, total / 3 * 2}) {
            for (const bool decoding : {true, false}) {
                // Drops the value and keeps only success or the error, which gives both directions
                // one result type that can be compared with ==.
                const auto run = [&](value::AllocationBudget& budget) {
                    if (decoding) {
                        auto decoded =
                            value::decode_structured_value(input, limits, 1 << 26, budget);
                        return decoded ? std::expected<void, value::StructuredValueError>()
                                       : std::unexpected(decoded.error());
                    }
                    auto encoded = value::encode_structured_value(tree, limits, 1 << 26, budget);
                    return encoded ? std::expected<void, value::StructuredValueError>()
                                   : std::unexpected(encoded.error());
                };
                ExactBudget exact(limit, cap);
                const auto expected = run(exact);
                auto budget = new_request_budget(limit);
                std::vector<RequestBudgetReservation> reservations;
                CodecAllocationBudget allocation(budget, cap, reservations);
                EXPECT_EQ(run(allocation), expected) << limit << " " << cap << " " << decoding;
                // Whatever was taken ahead is back once the codec returns.
                EXPECT_EQ(budget->reserved(), exact.granted) << limit << " " << cap;
                reservations.clear();
                EXPECT_EQ(budget->reserved(), 0u);
            }
        }
    }
}

TEST(ValueBufferReservation, ReservesCopiesAndReportsRefusals) {
    ConversionBudget context{new_request_budget(10), ValueCodecLimits{}, {}};
    context.limits.max_reservation_bytes = 8;
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(copy_into_budgeted_buffer(context, bytes).value(), bytes);
    EXPECT_EQ(copy_into_budgeted_string(context, "abcd").value(), "abcd");
    EXPECT_EQ(context.budget->reserved(), 7u);

    // With 7 of 10 bytes held, 9 breaks both bounds; the error carries 8, so the cap is tested
    // before the budget.
    const auto above_cap = reserve_value_buffer_bytes(context, 9);
    EXPECT_EQ(above_cap.error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::StructuredValue, 8, 9}));
    // 4 passes the cap but only 3 bytes are left. The error names the whole budget of 10 and the
    // size asked for, not the space left.
    const auto refused = reserve_value_buffer_bytes(context, 4);
    EXPECT_EQ(refused.error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::StructuredValue, 10, 4}));
    EXPECT_EQ(fmt_value_error(refused.error()), "StructuredValue limit 10 exceeded by 4");
    EXPECT_EQ(context.reservations.size(), 1u);
    context.reservations.clear();
    EXPECT_EQ(context.budget->reserved(), 0u);
}

}  // namespace
}  // namespace quorvelin::core
