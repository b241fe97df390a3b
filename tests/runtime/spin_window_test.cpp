#include "quorvelin/runtime/spin_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quorvelin::runtime {
namespace {

using std::chrono::microseconds;

// What a window of 100 us grants after a run of waits, each of which ended `wait` after it
// started and spun `spun` first, with `gap` between one wait's end and the next one's start.
TEST(SpinWindow, GrantsItsLimitOnlyWhileSpinningPays) {
    struct Case {
        const char* name;
        std::vector<microseconds> waits;
        microseconds spun;
        microseconds gap;
        microseconds granted;
    };
    const std::vector<microseconds> quick(40, microseconds(20));
    const std::vector<microseconds> slow(40, microseconds(150));
    std::vector<microseconds> slow_then_quick = slow;
    slow_then_quick.insert(slow_then_quick.end(), quick.begin(), quick.end());
    // Waits that ran into a long timeout weigh no more than any other long wait.
    std::vector<microseconds> timed_out_then_quick(40, std::chrono::seconds(10));
    timed_out_then_quick.insert(timed_out_then_quick.end(), quick.begin(), quick.end());
    std::vector<microseconds> mixed;
    for (int i = 0; i < 20; ++i) {
        mixed.push_back(microseconds(20));
        mixed.push_back(microseconds(150));
    }
    const Case cases[] = {
        {"nothing yet", {}, microseconds(0), microseconds(5), microseconds(0)},
        {"quick replies", quick, microseconds(0), microseconds(5), microseconds(100)},
        {"replies beyond the limit", slow, microseconds(0), microseconds(5), microseconds(0)},
        {"quick again after slow ones", slow_then_quick, microseconds(0), microseconds(5),
         microseconds(100)},
        {"quick again after timed-out waits", timed_out_then_quick, microseconds(0),
         microseconds(5), microseconds(100)},
        // Half the spins would miss: each miss wastes as much as a catch saves.
        {"half of them quick", mixed, microseconds(0), microseconds(5), microseconds(0)},
        // After 1.6 ms (16 limits) without a wait, what was learnt is stale.
        {"quick but far apart", quick, microseconds(0), microseconds(2000), microseconds(0)},
        // Spinning each wait through leaves the credit of an eighth of the time spent.
        {"quick, every one spun through", quick, microseconds(20), microseconds(5),
         microseconds(0)},
        {"quick, partly spun", quick, microseconds(2), microseconds(5), microseconds(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinWindow spin(microseconds(100));
        Instant at = Clock::now();
        for (const microseconds wait : c.waits) {
            (void)spin.grant(at);
            spin.record(at, at + wait, c.spun);
            at += wait + c.gap;
        }
        EXPECT_EQ(spin.grant(at), c.granted);
    }
}

// However the waits go, spinning stays within an eighth of the time that passes, after the
// first few limits of credit.
TEST(SpinWindow, SpinsAtMostAnEighthOfTheTime) {
    for (const microseconds wait : {microseconds(1), microseconds(50), microseconds(100)}) {
        SCOPED_TRACE(wait.count());
        SpinWindow spin(microseconds(100));
        const Instant start = Clock::now();
        Instant at = start;
        spin.record(at, at, {});
        Clock::duration spun{};
        for (int i = 0; i < 10'000; ++i) {
            const Clock::duration granted = spin.grant(at);
            // Quick events, so the window keeps granting; each spin runs to its grant.
            spin.record(at, at, granted);
            spun += granted;
            at += wait + granted;
        }
        EXPECT_LE(spun, (at - start) / 8 + 4 * microseconds(100));
        EXPECT_GT(spun, (at - start) / 16);
    }
}

}  // namespace
}  // namespace quorvelin::runtime
