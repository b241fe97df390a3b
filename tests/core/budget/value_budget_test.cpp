#include <gtest/gtest.h>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/core/budget/value_codec_budget.hpp"

namespace quorvelin::core {
namespace {

TEST(CodecAllocationBudget, RefusesAboveTheCapAndKeepsGrants) {
    ValueCodecBudget codec_budget(new_request_budget(100));
    std::vector<RequestBudgetReservation> reservations;
    CodecAllocationBudget allocation(codec_budget, 40, reservations);
    EXPECT_FALSE(allocation.try_reserve(41));
    EXPECT_EQ(codec_budget.get()->reserved(), 0u);
    EXPECT_TRUE(allocation.try_reserve(40));
    EXPECT_TRUE(allocation.try_reserve(40));
    EXPECT_FALSE(allocation.try_reserve(40));  // the budget has 20 left
    EXPECT_TRUE(allocation.try_reserve(0));
    EXPECT_EQ(reservations.size(), 1u);  // grants in one budget are held as one
    EXPECT_EQ(codec_budget.get()->reserved(), 80u);
    reservations.clear();
    EXPECT_EQ(codec_budget.get()->reserved(), 0u);
}

TEST(CodecAllocationBudget, OwnBudgetIsCreatedOnceOnFirstUse) {
    ValueCodecBudget codec_budget;
    EXPECT_EQ(codec_budget.attached(), nullptr);
    const auto own = codec_budget.get();
    EXPECT_EQ(own->limit(), DEFAULT_CODEC_BUDGET_BYTES);
    EXPECT_EQ(own->limit(), 67'108'864u);
    EXPECT_EQ(codec_budget.get(), own);
    std::vector<RequestBudgetReservation> reservations;
    CodecAllocationBudget allocation(codec_budget, DEFAULT_CODEC_BUDGET_BYTES, reservations);
    EXPECT_TRUE(allocation.try_reserve(DEFAULT_CODEC_BUDGET_BYTES));
    EXPECT_EQ(own->reserved(), DEFAULT_CODEC_BUDGET_BYTES);
}

TEST(ValueBufferReservation, ReservesCopiesAndReportsRefusals) {
    ConversionBudget context{new_request_budget(10), ValueCodecLimits{}, {}};
    context.limits.max_reservation_bytes = 8;
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(copy_into_budgeted_buffer(context, bytes).value(), bytes);
    EXPECT_EQ(copy_into_budgeted_string(context, "abcd").value(), "abcd");
    EXPECT_EQ(context.budget->reserved(), 7u);

    const auto above_cap = reserve_value_buffer_bytes(context, 9);
    EXPECT_EQ(above_cap.error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::StructuredValue, 8, 9}));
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
