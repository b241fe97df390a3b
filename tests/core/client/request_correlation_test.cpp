/*
 * Tests the table that gives each request an ID, tracks whether it was written, and wakes those
 * waiting for the table to empty, along with the guard that gives an ID back when dropped. The
 * table reads a ConnectionStatus to refuse registrations on a closed client. An ID can be released
 * through the table or by its guard; after a release through the table, the tests mark the guard
 * released before it goes out of scope. Two poison flags, one for the requests and one for the
 * close waiters, let a test break either half of a release.
 */
#include "quorvelin/core/client/request_correlation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

// Reaches the table's two poison flags for the tests below. It stands outside the unnamed
// namespace, where a struct of the same name would be a different type from one that the table's
// header declares.
struct RequestCorrelationTableProbe {
    // Leaves a lock's flag as a fault unwinding through its critical section would.
    static void poison(PoisonFlag& flag) {
        try {
            // Must be constructed before the throw: its destructor then runs during unwinding,
            // which is what sets the flag. The catch swallows the fault, so the flag is all that
            // is left.
            PoisonFlag::Sentry sentry(flag);
            throw InternalFault("unwinds through the critical section");
        } catch (const InternalFault&) {
        }
    }
    static void poison_requests(RequestCorrelationTable& table) { poison(table.requests_poison_); }
    static void poison_close_waiters(RequestCorrelationTable& table) {
        poison(table.close_waiters_poison_);
    }
};

namespace {

using test::CountingWaker;

TEST(RequestCorrelationTable, HandsOutIdsFromZeroAndSkipsIdsInUseAfterWrapping) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    EXPECT_EQ(table.register_request(Operation::Get, false), 0u);
    EXPECT_EQ(table.register_request(Operation::Get, false), 1u);
    // The operation and the mutating flag play no part in numbering: a mutating Set simply gets
    // the next ID.
    EXPECT_EQ(table.register_request(Operation::Set, true), 2u);

    // With the counter at the top and ID 0 in use: the top ID, then 0 is skipped.
    RequestCorrelationTable wrapping(status);
    // IDs belong to a table, not to the status, so this second table starts from 0 again although
    // both share one status.
    ASSERT_EQ(wrapping.register_request(Operation::Ping, false), 0u);
    wrapping.set_next_request_id(UINT64_MAX);
    EXPECT_EQ(wrapping.register_request(Operation::Ping, false), UINT64_MAX);
    EXPECT_EQ(wrapping.register_request(Operation::Ping, false), 1u);
}

TEST(RequestCorrelationTable, ClosedClientRegistersNothingAndKeepsTheCounter) {
    // A client can be closed through its state or through the closed flag, and either one alone
    // must stop registration.
    for (const bool by_state : {true, false}) {
        ConnectionStatus status;
        RequestCorrelationTable table(status);
        if (by_state) {
            status.close();
        } else {
            status.set_closed_flag();
        }
        EXPECT_EQ(table.register_request(Operation::Ping, false),
                  std::unexpected(ClientError(client_errors::ClientClosed{})));
        // A refused registration must leave no entry behind, since nobody holds an ID with which
        // to release it.
        EXPECT_EQ(table.in_flight(), 0u);
    }
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    EXPECT_EQ(table.register_request(Operation::Ping, false), 0u);
}

TEST(RequestCorrelationTable, WrittenFlagAndReleaseOfUnknownIds) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    EXPECT_FALSE(table.request_was_written(7));
    // Marking an unknown ID must not create an entry: nothing would release it, and the table
    // would never count as empty.
    table.mark_request_written(7);
    EXPECT_FALSE(table.request_was_written(7));
    EXPECT_EQ(table.in_flight(), 0u);

    const auto id = table.register_request(Operation::Delete, true).value();
    EXPECT_FALSE(table.request_was_written(id));
    table.mark_request_written(id);
    EXPECT_TRUE(table.request_was_written(id));
    // A release hands back the entry as it stood, with the written mark, and removes it; the
    // second release of the same ID finds nothing.
    EXPECT_EQ(table.release_request(id), (PendingRequestEntry{true, true, Operation::Delete}));
    EXPECT_FALSE(table.release_request(id));
}

TEST(RequestCorrelationTable, EmptyingTheTableWakesEveryCloseWaiterOnce) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    const auto first = table.register_request(Operation::Get, false).value();
    const auto second = table.register_request(Operation::Get, false).value();
    CountingWaker a;
    CountingWaker b;
    table.add_close_waiter(BudgetWaker(a));
    table.add_close_waiter(BudgetWaker(b));
    table.release_request(first);
    // One request is still in flight after the first release, so nobody is woken yet; the second
    // release empties the table and wakes both.
    EXPECT_EQ(*a.wakes, 0);
    table.release_request(second);
    EXPECT_EQ(*a.wakes, 1);
    EXPECT_EQ(*b.wakes, 1);
    // Waking also takes the waiters off the list, which is why a still stands at one wake after
    // the later release below.
    EXPECT_EQ(table.close_waiter_count(), 0u);

    // Releasing an unknown ID while empty wakes (the new) waiters too.
    CountingWaker c;
    table.add_close_waiter(BudgetWaker(c));
    table.release_request(12345);
    EXPECT_EQ(*c.wakes, 1);
    EXPECT_EQ(*a.wakes, 1);
}

// What a dropped request costs its connection is its exchange's to settle (a QUIC
// connection that kept answering stays): the guard only gives its ID back.
TEST(RequestRegistration, DroppedGuardReleasesItsIdAndLeavesTheConnectionState) {
    // The state is set to before once the request is registered, and must equal after when the
    // guard is gone. In each row the two are the same.
    struct Case {
        Operation operation;
        bool mutating;
        bool written;
        ConnectionState before;
        ConnectionState after;
    };
    const Case cases[] = {
        {Operation::Get, false, true, ConnectionState::Connected, ConnectionState::Connected},
        {Operation::Set, true, true, ConnectionState::Connected, ConnectionState::Connected},
        {Operation::Delete, true, true, ConnectionState::Reconnecting,
         ConnectionState::Reconnecting},
        {Operation::ExperimentalSync, false, true, ConnectionState::Connected,
         ConnectionState::Connected},
        {Operation::Set, true, false, ConnectionState::Connected, ConnectionState::Connected},
        {Operation::Set, true, true, ConnectionState::Closed, ConnectionState::Closed},
    };
    // A guard made from an ID and marked through the table, or one the table made, which
    // marks its own entry.
    for (const bool owned : {false, true}) {
        for (const Case& c : cases) {
            ConnectionStatus status;
            RequestCorrelationTable table(status);
            // Held in an optional so that reset() can run the guard's destructor at a chosen
            // point, while the table and status are still there to be inspected.
            std::optional<RequestRegistration> guard;
            if (owned) {
                guard.emplace(table.register_owned(c.operation, c.mutating).value());
            } else {
                guard.emplace(table, table.register_request(c.operation, c.mutating).value());
            }
            if (c.written) {
                if (owned) {
                    guard->mark_written();
                } else {
                    table.mark_request_written(guard->request_id());
                }
            }
            // Either way of marking must show through the table, since this lookup goes by ID and
            // knows nothing of the guard.
            EXPECT_EQ(table.request_was_written(guard->request_id()), c.written);
            // Done only after registration, because a closed client registers nothing and there
            // would be no guard to drop.
            if (c.before == ConnectionState::Closed) {
                status.close();
            } else {
                status.move_to(c.before);
            }
            guard.reset();
            EXPECT_EQ(table.in_flight(), 0u);
            EXPECT_EQ(status.state(), c.after) << static_cast<int>(c.operation) << owned;
        }
    }
}

TEST(RequestRegistration, AReleasedEntryReusedByTheNextRegistrationStartsUnwritten) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    auto first = table.register_owned(Operation::Set, true).value();
    first.mark_written();
    EXPECT_EQ(table.release_request(first.request_id()),
              (PendingRequestEntry{true, true, Operation::Set}));
    // Tells the guard that its ID has already been given back, so that its destructor does not
    // release it a second time.
    first.mark_released();
    auto next = table.register_owned(Operation::Get, false).value();
    // The first request was marked written. If that mark survived into the next registration, this
    // Get would look sent before anything was written.
    EXPECT_FALSE(table.request_was_written(next.request_id()));
    EXPECT_EQ(table.release_request(next.request_id()),
              (PendingRequestEntry{false, false, Operation::Get}));
    next.mark_released();
}

TEST(RequestRegistration, GuardMarkedReleasedChangesNothing) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    const auto id = table.register_request(Operation::Set, true).value();
    table.mark_request_written(id);
    {
        // Adopts an ID that was registered and marked through the table; the guard did not create
        // the entry but would release it on destruction.
        RequestRegistration guard(table, id);
        table.release_request(id);
        guard.mark_released();
        // The ID is free again and taken by someone else: the guard must not touch it.
    }
    EXPECT_EQ(status.state(), ConnectionState::Connected);
}

// A guard dropped on a poisoned table must not end the process from its destructor; the
// fault stays recorded and the next call that can raise it does.
TEST(RequestRegistration, DroppedOnAPoisonedTableLeavesTheFaultToTheNextCall) {
    {
        ConnectionStatus status;
        RequestCorrelationTable table(status);
        const auto id = table.register_request(Operation::Get, false).value();
        // Poisoned after registration, which would throw otherwise, and before the guard below is
        // made and dropped, so that its destructor is the first to meet the fault.
        RequestCorrelationTableProbe::poison_requests(table);
        { RequestRegistration guard(table, id); }
        // The guard's destructor let nothing escape, yet the flag is still set: registering and
        // releasing both raise the fault.
        EXPECT_THROW((void)table.register_request(Operation::Get, false), InternalFault);
        EXPECT_THROW((void)table.release_request(id), InternalFault);
    }
    {
        ConnectionStatus status;
        RequestCorrelationTable table(status);
        const auto id = table.register_request(Operation::Set, true).value();
        table.mark_request_written(id);
        // Only the close waiters' flag is set here. Dropping the last guard empties the table, so
        // the release gets past the requests and meets the fault when it turns to the waiters.
        RequestCorrelationTableProbe::poison_close_waiters(table);
        { RequestRegistration guard(table, id); }
        EXPECT_EQ(table.in_flight(), 0u);  // the entry itself was released
        EXPECT_EQ(status.state(), ConnectionState::Connected);
        // Caught by hand because the message matters too: it names the lock, which shows that the
        // fault came from the waiters and not from the requests.
        try {
            table.add_close_waiter(BudgetWaker(CountingWaker{}));
            ADD_FAILURE() << "no fault reported";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "close waiter lock is not poisoned");
        }
    }
}

TEST(RequestCorrelationTable, ConcurrentRegistrationsNeverShareAnId) {
    ConnectionStatus status;
    RequestCorrelationTable table(status);
    constexpr int THREADS = 4;
    constexpr int EACH = 500;
    // Sized before the threads start, so the outer vector never reallocates under them. Each
    // thread appends to its own element, and only the table is shared.
    std::vector<std::vector<std::uint64_t>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([&table, &taken, t] {
            for (int i = 0; i < EACH; ++i) {
                taken[static_cast<std::size_t>(t)].push_back(
                    table.register_request(Operation::Get, false).value());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Nothing is released in between, so all 4 * 500 = 2000 registrations must still be in the
    // table.
    EXPECT_EQ(table.in_flight(), static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
}  // namespace quorvelin::core
