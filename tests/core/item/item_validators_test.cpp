/*
 * Checks how the answers to GET, SET and DELETE are turned into outcomes or errors, and when the
 * budget share that came with an answer is released. The three validators are wrapped so that each
 * result becomes a string, which lets one table cover them all. The variant of GET that keeps its
 * reservation is tested apart, since its share lives as long as the last holder of the value. A
 * last test covers the check of the SET options.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;

// What a validator made of one answer, as text: the outcome or the error's display.
using Validator = std::function<std::string(protocol::ResponseFrame, RequestBudgetReservation)>;

// Render is called for a successful result only; an error is shown by its display text, so both
// kinds fit the same expected column.
template <class T, class Render>
std::string shown(const std::expected<T, ClientError>& result, Render render) {
    return result ? render(*result) : fmt_client_error(result.error());
}

// An empty value gives "found " with nothing after it, which keeps it distinct from "absent".
std::string shown_value(const std::optional<BudgetedValue>& value) {
    if (!value) {
        return "absent";
    }
    return "found " + std::string(value->bytes.begin(), value->bytes.end());
}

const Validator GET = [](protocol::ResponseFrame frame, RequestBudgetReservation reservation) {
    return shown(validate_get_response(std::move(frame), std::move(reservation)), shown_value);
};
// The outcome is shown as the number of its enumerator, so the table expects 0 for Created, 1 for
// Replaced and 2 for NotStored. Reordering SetOutcome would break those rows.
const Validator SET = [](protocol::ResponseFrame frame, RequestBudgetReservation reservation) {
    return shown(validate_set_response(std::move(frame), std::move(reservation)),
                 [](SetOutcome outcome) { return std::to_string(static_cast<int>(outcome)); });
};
// DeleteOutcome is numbered in the same way: 0 when the item was deleted and 1 when it was not
// found.
const Validator DELETE = [](protocol::ResponseFrame frame, RequestBudgetReservation reservation) {
    return shown(validate_delete_response(std::move(frame), std::move(reservation)),
                 [](DeleteOutcome outcome) { return std::to_string(static_cast<int>(outcome)); });
};

// Every answer's payload and share are given back before the validator returns, whatever
// it decides; statuses the pipeline never hands over are refused all the same.
TEST(ItemValidators, AnswersAndTheirSharesGivenBack) {
    struct Case {
        const Validator* validator;
        S status;
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {&GET, S::Ok, "value", "found value"},
        {&GET, S::Ok, "", "found "},
        {&GET, S::NotFound, "", "absent"},
        {&GET, S::NotFound, "x",
         "unexpected GET response: NotFound response must have an empty payload"},
        {&GET, S::Created, "", "unexpected GET response: unexpected status Created"},
        {&SET, S::Created, "", "0"},
        {&SET, S::Replaced, "", "1"},
        {&SET, S::NotStored, "", "2"},
        {&SET, S::Replaced, "x",
         "unexpected SET response: SET success responses must have an empty payload"},
        {&SET, S::Ok, "", "unexpected SET response: unexpected status Ok"},
        {&DELETE, S::Deleted, "", "0"},
        {&DELETE, S::NotFound, "", "1"},
        {&DELETE, S::NotFound, "x",
         "unexpected DELETE response: DELETE domain responses must have an empty payload"},
        {&DELETE, S::Deleted, "xy",
         "unexpected DELETE response: DELETE domain responses must have an empty payload"},
        {&DELETE, S::Ok, "", "unexpected DELETE response: unexpected status Ok"},
    };
    // One budget serves every row, so a share that one answer failed to return would also show in
    // the rows after it.
    auto budget = new_request_budget(1000);
    for (const Case& c : cases) {
        // The share is exactly as large as the payload. For an empty payload that is a reservation
        // of zero bytes, which must succeed too.
        auto share = try_reserve_request_budget(budget, c.payload.size());
        ASSERT_TRUE(share);
        protocol::ResponseFrame frame{Bytes(c.payload.begin(), c.payload.end()), 1, c.status};
        // Frame and share are both moved in, so the test keeps no hold of its own on the budget
        // when it reads it next.
        EXPECT_EQ((*c.validator)(std::move(frame), std::move(*share)), c.expected);
        EXPECT_EQ(budget->reserved(), 0u) << c.expected;
    }
}

TEST(ItemValidators, OnlyTheReservingGetKeepsTheShareUntilTheLastHolderGoes) {
    auto budget = new_request_budget(1000);
    auto found = validate_get_with_reservation_response(
        protocol::ResponseFrame{Bytes(10, 'v'), 1, S::Ok},
        try_reserve_request_budget(budget, 10).value());
    // The outer test rules out an error and the inner one an absent value; the lines below
    // dereference both.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(budget->reserved(), 10u);
    // Copies the reservation handle without its bytes, so two holders now stand for the same ten
    // bytes.
    BudgetedValue second_holder{{}, (*found)->reservation};
    // Taking the bytes out gives up the first holder, but the second still keeps all ten reserved.
    EXPECT_EQ(budgeted_value_into_bytes(std::move(**found)), Bytes(10, 'v'));
    EXPECT_EQ(budget->reserved(), 10u);
    // Assigning an empty value drops the last handle, and the budget falls from 10 to 0.
    second_holder = {};
    EXPECT_EQ(budget->reserved(), 0u);

    // An empty value still holds its (empty) share; an absent one holds nothing.
    auto empty = validate_get_with_reservation_response(protocol::ResponseFrame{{}, 1, S::Ok},
                                                        RequestBudgetReservation{});
    ASSERT_TRUE(empty && *empty);
    EXPECT_NE((*empty)->reservation, nullptr);
    auto absent = validate_get_with_reservation_response(
        protocol::ResponseFrame{{}, 1, S::NotFound}, try_reserve_request_budget(budget, 0).value());
    ASSERT_TRUE(absent);
    // The result is a success that contains no value, as opposed to an error.
    EXPECT_FALSE(*absent);
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(ItemValidators, SetOptionsRefuseOnlyAZeroTtl) {
    EXPECT_EQ(validate_set_options({.ttl_milliseconds = 0}).error(),
              configuration_error("set.time_to_live_ms", "must be greater than zero"));
    // Accepted options come back unchanged, which the comparison with the input shows.
    const SetOptions other{.ttl_milliseconds = 5};  // the request builder judges the mode
    EXPECT_EQ(validate_set_options(other), other);
    EXPECT_EQ(validate_set_options({}), SetOptions{});
}

}  // namespace
}  // namespace quorvelin::core
