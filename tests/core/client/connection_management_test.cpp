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

using test::run;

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

// A caller whose deadline ends first gives up waiting, not the connect: it goes on with
// the connect timeout, and later callers use it. Only one is ever in flight.
TEST(ConnectionManagement, AConnectOutlivesTheCallerThatStartedIt) {
    FakeWorld world;
    world.open_delay = 300ms;
    auto core = testing::fake_core(world, ClientCoreSettings{.connect_timeout = {2, 0}});
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);
    auto body = [&]() -> runtime::Task<void> {
        for (int caller = 0; caller < 3; ++caller) {
            auto early = co_await ensure_connection(*core, first, in(5ms));
            EXPECT_EQ(early.error(),
                      ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
            EXPECT_EQ(core->status().state(), ConnectionState::Reconnecting);
        }
        EXPECT_TRUE(co_await ensure_connection(*core, first, in(5s)));
    };
    run(body());
    ASSERT_EQ(world.open_timeouts.size(), 1u);
    EXPECT_EQ(world.open_timeouts[0], 2s);  // the connect timeout, not a caller's time left
    EXPECT_EQ(world.opened, 2u);
    EXPECT_TRUE(static_cast<FakeConnection&>(*first).closed());
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

// A connect whose runtime goes away unfinished settles its flight: the state is Failed
// again, and the next caller starts a connect of its own.
TEST(ConnectionManagement, AConnectDroppedWithItsRuntimeLeavesTheStateFailed) {
    FakeWorld world;
    world.open_delay = 10s;
    auto core = testing::fake_core(world);
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);
    // Long enough for the connect to start on a loaded machine, far short of its open.
    EXPECT_FALSE(run(ensure_connection(*core, first, in(200ms))));
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);
    EXPECT_EQ(current_connection(*core).value(), first);

    world.open_delay = 0ms;
    EXPECT_TRUE(run(ensure_connection(*core, first, in(5s))));
    EXPECT_EQ(world.open_timeouts.size(), 2u);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

// A client freed while its connect is under way (waiting out its back-off, say) lets go at
// once of the connection that connect was to replace: dropping it is what closes it (QUIC),
// and once the runtime drops the connect task nothing would send that close any more.
TEST(ConnectionManagement, AFreedClientLetsGoOfTheConnectionItsConnectWouldReplace) {
    FakeWorld world;
    world.open_delay = 10s;
    auto core = testing::fake_core(world);
    const std::weak_ptr<TransportConnection> first = current_connection(*core).value();
    mark_connection_failed(*core, *first.lock());
    auto body = [&]() -> runtime::Task<void> {
        EXPECT_FALSE(co_await ensure_connection(*core, first.lock(), in(5ms)));
        EXPECT_EQ(core->status().state(), ConnectionState::Reconnecting);
        core.reset();
        EXPECT_TRUE(first.expired());
    };
    run(body());
}

TEST(ConnectionManagement, BackOffGrowsWithConnectsAndIsCapped) {
    struct Case {
        std::uint32_t connects;
        std::chrono::milliseconds low, high;
    };
    for (const Case& c : {Case{0, 0ms, 0ms}, Case{1, 25ms, 50ms}, Case{2, 50ms, 100ms},
                          Case{5, 400ms, 800ms}, Case{6, 500ms, 1s}, Case{40, 500ms, 1s}}) {
        for (const std::uint64_t random : {0ULL, 1ULL, 12345ULL, ~0ULL}) {
            const auto pause = reconnect_backoff(c.connects, random);
            EXPECT_GE(pause, c.low) << c.connects;
            EXPECT_LE(pause, c.high) << c.connects;
        }
    }
}

// Failed connects that follow each other closely are spaced out.
TEST(ConnectionManagement, CloseConnectsBackOff) {
    FakeWorld world;
    auto core = testing::fake_core(world);
    for (int failure = 0; failure < 2; ++failure) {
        world.open_results.push_back(ClientError(client_errors::Io{"connection refused"}));
    }
    auto body = [&]() -> runtime::Task<void> {
        for (std::uint32_t connect = 1; connect <= 3; ++connect) {
            auto seen = current_connection(*core).value();
            mark_connection_failed(*core, *seen);
            const auto started = runtime::Clock::now();
            const auto repaired = co_await ensure_connection(*core, seen, in(5s));
            EXPECT_EQ(repaired.has_value(), connect == 3);
            EXPECT_EQ(core->reconnect_flight().close_connects(), connect);
            // The connect after another waited out at least the shortest pause.
            if (connect > 1) {
                EXPECT_GE(runtime::Clock::now() - started, reconnect_backoff(connect - 1, 0) / 2);
            }
        }
    };
    run(body());
    EXPECT_EQ(world.open_timeouts.size(), 3u);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

// A connect that comes a quiet while after the last one starts at once, and counts as a
// first one again.
TEST(ConnectionManagement, AQuietWhileEndsTheBackOff) {
    ReconnectFlight flight(7);
    const runtime::Instant start = runtime::Clock::now();
    EXPECT_EQ(flight.next_start(start), runtime::Instant{});
    flight.connect_ended(start);
    flight.connect_ended(start);
    EXPECT_GE(flight.next_start(start), start + reconnect_backoff(2, 0));
    EXPECT_EQ(flight.close_connects(), 2u);
    EXPECT_EQ(flight.next_start(start + RECONNECT_QUIET), runtime::Instant{});
    EXPECT_EQ(flight.close_connects(), 0u);
}

// A connect that opened counts as a success only once its connection carried a response,
// and even then not when a request gave up on it: a server that accepts and closes at once,
// or one that stalls, is redialled at the back-off's pace.
TEST(ConnectionManagement, OnlyAConnectionThatCarriedAResponseEndsTheBackOff) {
    struct Case {
        const char* name;
        bool response;
        bool timeout_break;
        bool backs_off;
    };
    for (const Case& c : {Case{"accepted then closed", false, false, true},
                          Case{"accepted then stalled", false, true, true},
                          Case{"answered then timed out", true, true, true},
                          Case{"answered then closed", true, false, false}}) {
        ReconnectFlight flight(7);
        const runtime::Instant start = runtime::Clock::now();
        for (std::uint32_t connect = 1; connect <= 3; ++connect) {
            flight.connect_ended(start);
            if (c.response) {
                flight.note_response();
            }
            if (c.timeout_break) {
                flight.note_timeout_break();
            }
            if (c.backs_off) {
                EXPECT_GE(flight.next_start(start), start + reconnect_backoff(connect, 0))
                    << c.name;
                EXPECT_EQ(flight.close_connects(), connect) << c.name;
            } else {
                EXPECT_EQ(flight.next_start(start), runtime::Instant{}) << c.name;
                EXPECT_EQ(flight.close_connects(), 0u) << c.name;
            }
        }
    }
}

TEST(ConnectionManagement, DeadlinesOfTheRepair) {
    FakeWorld world;
    auto core = testing::fake_core(world, ClientCoreSettings{.connect_timeout = {2, 0}});
    auto first = current_connection(*core).value();
    mark_connection_failed(*core, *first);

    // No time left: Timeout before anything else.
    auto passed = run(ensure_connection(*core, first, in(-1ms)));
    EXPECT_EQ(passed.error(), ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
    EXPECT_TRUE(world.open_timeouts.empty());

    // The open gets the connect timeout, whatever time the caller has left.
    ASSERT_TRUE(run(ensure_connection(*core, first, in(1s))));
    ASSERT_EQ(world.open_timeouts.size(), 1u);
    EXPECT_EQ(world.open_timeouts[0], 2s);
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
