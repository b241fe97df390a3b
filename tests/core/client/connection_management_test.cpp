#include "quorvelin/core/client/connection_management.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/client/fake_transport.hpp"
#include "core/core_test_support.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeWorld;

template <class T>
T run(runtime::Task<T> task) {
    auto rt = runtime::ReadinessRuntime::create();
    EXPECT_TRUE(rt);
    return (*rt)->block_on(std::move(task));
}

using test::in;

TEST(ConnectionManagement, MarkingFailedOnlyAffectsTheCurrentConnection) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    FakeConnection stranger(world, 99, core->request_budget());
    mark_connection_failed(*core, stranger);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    mark_connection_failed(*core, *first);
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);

    core->status().close();
    mark_connection_failed(*core, *first);
    EXPECT_EQ(core->status().state(), ConnectionState::Closed);
    EXPECT_EQ(current_connection(*core).error(), ClientError(client_errors::ClientClosed{}));
}

// A replacement cannot come between the check that a connection is current and the
// action taken for it.
TEST(ConnectionManagement, SlotKeepsItsConnectionWhileAnActionForItRuns) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    ConnectionSlot& slot = core->connection_slot();
    auto first = current_connection(*core).value();
    auto next = std::make_shared<FakeConnection>(world, 2, core->request_budget());
    std::atomic<bool> replaced{false};
    std::thread repair;
    EXPECT_TRUE(slot.while_current(*first, [&] {
        repair = std::thread([&] {
            ConnectionSlot::WriteAccess access(slot);
            access.replace(next);
            replaced = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(replaced.load());
    }));
    repair.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_FALSE(
        slot.while_current(*first, [] { ADD_FAILURE() << "ran for a replaced connection"; }));
}

// Attempts on an old connection keep marking it failed while a repair replaces it: once
// the repair has stored its connection and moved to Connected, the state stays there.
TEST(ConnectionManagement, AnOldConnectionNeverMarksItsRepairedReplacementFailed) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto old = current_connection(*core).value();
        auto repaired = std::make_shared<FakeConnection>(world, 2, core->request_budget());
        core->status().move_to(ConnectionState::Failed);
        std::atomic<bool> stop{false};
        std::atomic<int> marks{0};
        std::vector<std::thread> attempts;
        for (int t = 0; t < 2; ++t) {
            attempts.emplace_back([&] {
                while (!stop.load()) {
                    mark_connection_failed(*core, *old);
                    marks.fetch_add(1);
                }
            });
        }
        while (marks.load() < 4) {
            std::this_thread::yield();
        }
        {
            ConnectionSlot::WriteAccess access(core->connection_slot());
            access.replace(repaired);
            core->status().move_to(ConnectionState::Connected);
        }
        const int before = marks.load();
        while (marks.load() < before + 4) {
            std::this_thread::yield();
        }
        stop = true;
        for (auto& attempt : attempts) {
            attempt.join();
        }
        ASSERT_EQ(core->status().state(), ConnectionState::Connected) << "cycle " << cycle;
    }
}

TEST(ConnectionManagement, ConnectedStateOrAReplacedConnectionOpensNothing) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    EXPECT_TRUE(run(ensure_connection(*core, first, in(1s))));
    EXPECT_EQ(world.opened, 1u);

    // A failed state with another connection in the slot: the caller's is already gone.
    auto other = std::make_shared<FakeConnection>(world, 50, core->request_budget());
    core->status().move_to(ConnectionState::Failed);
    EXPECT_TRUE(run(ensure_connection(*core, other, in(1s))));
    EXPECT_EQ(world.opened, 1u);
}

TEST(ConnectionManagement, ReplacementClosesTheOldConnectionAndIsSingleFlight) {
    FakeWorld world;
    world.open_delay = 20ms;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);
    auto body = [&]() -> runtime::Task<void> {
        auto& scheduler = runtime::current_scheduler();
        int done = 0;
        auto repair = [&]() -> runtime::Task<void> {
            EXPECT_TRUE(co_await ensure_connection(*core, first, in(2s)));
            ++done;
        };
        scheduler.spawn(repair());
        scheduler.spawn(repair());
        while (done < 2) {
            co_await runtime::sleep_for(5ms);
        }
    };
    run(body());
    EXPECT_EQ(world.opened, 2u);  // the first connection and one replacement
    EXPECT_TRUE(static_cast<FakeConnection&>(*first).closed());
    EXPECT_NE(current_connection(*core).value(), first);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

TEST(ConnectionManagement, FailedOpenOrRefusedProtocolKeepsTheOldConnectionMarkedFailed) {
    for (const bool refuse_alpn : {false, true}) {
        FakeWorld world;
        auto core = testing::fake_core(world);
        auto first = current_connection(*core).value();
        mark_connection_failed(*core, *first);
        if (refuse_alpn) {
            world.alpn = "quorvelin/9";
        } else {
            world.open_results.push_back(ClientError(client_errors::Io{"connection refused"}));
        }
        auto result = run(ensure_connection(*core, first, in(1s)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(),
                  refuse_alpn ? ClientErrorKind::Connection : ClientErrorKind::Io);
        EXPECT_EQ(core->status().state(), ConnectionState::Failed);
        EXPECT_EQ(current_connection(*core).value(), first);
        EXPECT_FALSE(static_cast<FakeConnection&>(*first).closed());
        // A refused protocol closes the connection that was just opened.
        EXPECT_EQ(world.closed, refuse_alpn ? 1u : 0u);
    }
}

TEST(ConnectionManagement, AnAbandonedRepairLeavesTheStateFailed) {
    FakeWorld world;
    world.open_delay = 10s;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);
    auto body = [&]() -> runtime::Task<void> {
        auto repair = ensure_connection(*core, first, in(20s));
        auto watch = [&]() -> runtime::Task<void> {
            while (core->status().state() != ConnectionState::Reconnecting) {
                co_await runtime::sleep_for(1ms);
            }
        };
        // The watcher wins once the repair is opening; the repair is then destroyed.
        auto raced = co_await runtime::race(std::move(repair), watch());
        EXPECT_EQ(raced.index(), 1u);
    };
    run(body());
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);
    EXPECT_EQ(current_connection(*core).value(), first);
    EXPECT_FALSE(core->reconnect_lock().is_locked());
}

TEST(ConnectionManagement, DeadlinesOfTheRepair) {
    FakeWorld world;
    auto core = testing::fake_core(world, ClientCoreSettings{.connect_timeout = {2, 0}});
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);

    // No time left: Timeout before anything else.
    auto passed = run(ensure_connection(*core, first, in(-1ms)));
    EXPECT_EQ(passed.error(), ClientError(client_errors::Timeout{Operation::ConnectionRetry}));

    // The open gets the connect timeout when more time is left, else the time left.
    ASSERT_TRUE(run(ensure_connection(*core, first, in(10s))));
    ASSERT_EQ(world.open_timeouts.size(), 1u);
    EXPECT_EQ(world.open_timeouts[0], 2s);
    auto second = current_connection(*core).value();
    mark_connection_failed(*core, *second);
    ASSERT_TRUE(run(ensure_connection(*core, second, in(1s))));
    EXPECT_LE(world.open_timeouts[1], 1s);

    // A reconnect waiting behind a lock held longer than the connect timeout gives up.
    auto body = [&]() -> runtime::Task<std::expected<void, ClientError>> {
        auto held = co_await core->reconnect_lock().lock();
        co_return co_await reconnect(core);
    };
    EXPECT_EQ(run(body()).error(), ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
}

TEST(ConnectionManagement, ReconnectReplacesAHealthyConnection) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    ASSERT_TRUE(run(reconnect(core)));
    EXPECT_EQ(world.opened, 2u);
    EXPECT_TRUE(static_cast<FakeConnection&>(*first).closed());
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);

    core->status().set_closed_flag();
    EXPECT_EQ(run(reconnect(core)).error(), ClientError(client_errors::ClientClosed{}));
}

}  // namespace
}  // namespace quorvelin::core
