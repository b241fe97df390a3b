/*
 * Tests how a timeout in seconds and nanoseconds becomes a deadline, and how much time is left at
 * a given instant. Most calls pass the instant in, so the results are exact and nothing sleeps.
 */
#include "quorvelin/core/budget/request_deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvelin::core {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RequestDeadline, AddsTheTimeoutToNow) {
    const auto now = Clock::now();
    const auto deadline = request_deadline_from_timeout(2, 500, now);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(deadline->instant - now, 2s + 500ns);
    EXPECT_EQ(remaining_until_deadline(*deadline, Operation::RequestWrite, now).value(),
              2s + 500ns);
    // Two seconds later, 2s + 500ns - 2s leaves 500ns.
    EXPECT_EQ(remaining_until_deadline(*deadline, Operation::RequestWrite, now + 2s).value(),
              500ns);
    EXPECT_TRUE(request_deadline_from_timeout(0, 1));
}

TEST(RequestDeadline, TimesOutAtAndAfterTheDeadline) {
    const auto now = Clock::now();
    const auto deadline = request_deadline_from_timeout(1, 0, now).value();
    // The deadline itself already counts as expired: at now + 1s the answer is a timeout, not zero
    // time left.
    for (const auto when : {now + 1s, now + 2s}) {
        const auto left = remaining_until_deadline(deadline, Operation::ResponseBodyRead, when);
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error(), ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
        EXPECT_EQ(fmt_client_error(left.error()), "operation timed out during response body read");
    }
    // A zero timeout is accepted as a deadline, but it has expired at the instant it was made.
    const auto zero = request_deadline_from_timeout(0, 0, now).value();
    EXPECT_FALSE(remaining_until_deadline(zero, Operation::StreamAcquisition, now));
}

TEST(RequestDeadline, RefusesInstantsBeyondTheClock) {
    const auto now = Clock::now();
    // With a clock of signed 64-bit nanoseconds, the second case has seconds that fit (9223372036)
    // until the added nanoseconds overflow; the third overflows by its seconds alone.
    const std::uint64_t cases[][2] = {
        {std::numeric_limits<std::uint64_t>::max(), 0},
        {std::numeric_limits<std::int64_t>::max() / 1'000'000'000, 999'999'999},
        {std::numeric_limits<std::int64_t>::max() / 1'000'000'000 + 1, 0},
    };
    for (const auto& [seconds, nanos] : cases) {
        const auto deadline =
            request_deadline_from_timeout(seconds, static_cast<std::uint32_t>(nanos), now);
        ASSERT_FALSE(deadline) << seconds;
        EXPECT_EQ(fmt_client_error(deadline.error()),
                  "invalid request_timeout: exceeds the platform clock range");
    }
}

}  // namespace
}  // namespace quorvelin::core
