#include "quorvelin/runtime/spin_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quorvelin::runtime {
namespace {

using std::chrono::microseconds;

// What a window of 100 us offers after a run of waits.
TEST(SpinWindow, FollowsTheRecentWaitsUpToItsLimit) {
    struct Case {
        const char* name;
        std::vector<microseconds> waits;
        microseconds window;
        microseconds burst_window;
    };
    const std::vector<microseconds> quick(40, microseconds(20));
    const std::vector<microseconds> slow(40, microseconds(80));
    std::vector<microseconds> slow_then_quick = slow;
    for (int i = 0; i < 2; ++i)
        slow_then_quick.insert(slow_then_quick.end(), quick.begin(), quick.end());
    // Waits that ran into a long timeout count only up to twice the limit.
    std::vector<microseconds> timed_out_then_quick(40, std::chrono::seconds(10));
    for (int i = 0; i < 2; ++i)
        timed_out_then_quick.insert(timed_out_then_quick.end(), quick.begin(), quick.end());
    const Case cases[] = {
        {"nothing yet", {}, microseconds(0), microseconds(100)},
        {"quick replies", quick, microseconds(40), microseconds(100)},
        // Spinning twice the average would pass the limit: neither window spins.
        {"replies beyond half the limit", slow, microseconds(0), microseconds(0)},
        {"quick again after slow ones", slow_then_quick, microseconds(40), microseconds(100)},
        {"quick again after timed-out waits", timed_out_then_quick, microseconds(40),
         microseconds(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinWindow spin(microseconds(100));
        for (const microseconds wait : c.waits)
            spin.record(wait);
        // The average approaches the waits from below; whole microseconds are enough.
        EXPECT_EQ(std::chrono::round<microseconds>(spin.window()), c.window);
        EXPECT_EQ(spin.burst_window(), c.burst_window);
    }
}

}  // namespace
}  // namespace quorvelin::runtime
