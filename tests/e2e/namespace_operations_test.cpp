// The selected namespace, the namespace operations and the experimental operations end to
// end, each table of cases run on every transport and runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/experimental/experimental_sync.hpp"
#include "quorvelin/core/namespace/namespace_admin.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/namespace_open.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "sanitizer_allocations.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;
using Outcome = std::expected<void, ClientError>;

std::uint8_t byte_of(S status) {
    return protocol::response_status_byte(status);
}

// Drops the value of a successful result and passes an error on unchanged, so that operations with
// different result types fit the one function type the tables store. The task is taken by value:
// it then lives in this coroutine's frame until the await is over, whatever happens to the
// caller's temporary.
template <class T>
runtime::Task<Outcome> outcome_of(runtime::Task<std::expected<T, ClientError>> task) {
    auto result = co_await std::move(task);
    if (!result) {
        co_return std::unexpected(std::move(result.error()));
    }
    co_return Outcome{};
}

// One operation as the tables run it, on namespace 1 (or the name "t").
struct NamedOperation {
    // A view, so it must refer to text that outlives the table; the rows use string literals. It
    // labels failures through SCOPED_TRACE.
    std::string_view name;
    // Selects the request on the server side, for matching faults and for counting logged
    // requests, while `operation` is the name the client puts into its errors.
    ts::Opcode opcode;
    Operation operation;
    bool ambiguous_once_written;  // changes server state, or is EXPERIMENTAL_SYNC
    bool retried;                 // gets every attempt the client allows
    // The statuses the client has to hand on as a plain server error. A status outside this list
    // is expected to come back as an unexpected response instead.
    std::vector<S> error_statuses;
    // Builds a fresh task on each call, so one row can be run many times, also on a core whose
    // connection has failed in between.
    std::function<runtime::Task<Outcome>(std::shared_ptr<ClientCore>)> run;
};

// The error statuses shared by the operations in the table; each row adds those that belong to it
// alone.
const std::vector<S> BASE_ERRORS{S::InvalidRequest, S::TooLarge,  S::Overloaded,
                                 S::Timeout,        S::Forbidden, S::InternalError};

// Takes the list by value and appends to that copy, so BASE_ERRORS stays as it is from row to row.
std::vector<S> with(std::vector<S> statuses, std::initializer_list<S> more) {
    statuses.insert(statuses.end(), more);
    return statuses;
}

// The flags follow from what a repeat could do. Opening with create may already have created the
// namespace when the answer is lost, so it is ambiguous and not retried; opening an existing one
// can be repeated, so it is retried and its failures stay plain. In these rows one flag is the
// opposite of the other.
std::vector<NamedOperation> operations() {
    return {
        {"open with create", ts::Opcode::NamespaceOpen, Operation::NamespaceOpen, true, false,
         with(BASE_ERRORS, {S::NamespaceNotFound}),
         [](std::shared_ptr<ClientCore> core) {
             // A policy goes with create and has to be absent without it. The other combinations
             // are refused before anything is sent, as ArgumentRefusalsSendNothingEvenWhenClosed
             // checks, and would never reach the faults.
             return outcome_of(
                 namespace_open(std::move(core), bytes_of("t"), true, NamespacePolicy{}));
         }},
        {"open existing", ts::Opcode::NamespaceOpen, Operation::NamespaceOpen, false, true,
         with(BASE_ERRORS, {S::NamespaceNotFound}),
         [](std::shared_ptr<ClientCore> core) {
             return outcome_of(namespace_open(std::move(core), bytes_of("t"), false, std::nullopt));
         }},
        {"update policy", ts::Opcode::NamespaceUpdatePolicy, Operation::NamespaceUpdatePolicy, true,
         false, with(BASE_ERRORS, {S::Conflict, S::NamespaceNotFound}),
         [](std::shared_ptr<ClientCore> core) {
             // Names namespace 1 at revision 1, the state of a namespace that was created first
             // and never updated. Where a fault supplies the answer, the namespace does not have
             // to exist.
             return outcome_of(namespace_update_policy(std::move(core), 1, 1, NamespacePolicy{}));
         }},
        {"delete", ts::Opcode::NamespaceDelete, Operation::NamespaceDelete, true, false,
         with(BASE_ERRORS, {S::Conflict, S::NamespaceNotFound, S::NamespaceNotEmpty}),
         [](std::shared_ptr<ClientCore> core) { return namespace_delete(std::move(core), 1, 1); }},
        {"sync", ts::Opcode::ExperimentalSync, Operation::ExperimentalSync, true, false,
         with(BASE_ERRORS, {S::NamespaceNotFound}),
         [](std::shared_ptr<ClientCore> core) {
             return experimental_sync_in_namespace(std::move(core), 1);
         }},
        {"stats", ts::Opcode::ExperimentalStats, Operation::ExperimentalStats, false, true,
         with(BASE_ERRORS, {S::NamespaceNotFound}),
         [](std::shared_ptr<ClientCore> core) {
             return outcome_of(experimental_stats_in_namespace(std::move(core), 1));
         }},
    };
}

// A reply from the server in place of the store's own.
ts::RequestFault answer(ts::Opcode opcode, S status, Bytes payload = {}) {
    // Fields not named here keep their defaults, and callers may change them before adding the
    // fault. The tests count on a fault serving one matching request: after it, the next request
    // with that opcode gets the following fault or the store's own answer.
    return ts::RequestFault{
        .match = {.opcode = opcode}, .status = byte_of(status), .payload = std::move(payload)};
}

// The base class depends on Flavor, so its members are not found by plain name lookup. They have
// to be brought in with using declarations or reached through this->.
template <class Flavor>
class NamespaceOperations : public TestServerCores<Flavor> {
  protected:
    using Base = TestServerCores<Flavor>;
    using Base::run;
    using Base::server_;

    // Filters the logged requests and keeps their order, so back() is the latest one. The result
    // is a snapshot: a request logged afterwards shows up only in a new call, which is why waiting
    // code calls this again in a loop.
    std::vector<ts::Event> requests_of(ts::Opcode opcode) const {
        std::vector<ts::Event> found;
        for (auto& event : this->requests()) {
            if (event.opcode == opcode) {
                found.push_back(std::move(event));
            }
        }
        return found;
    }

    // Runs `operation` until its request has reached the server and the client has marked
    // it written, then drops it.
    template <class T>
    void abandon_once_written(runtime::Task<T> operation, ts::Opcode opcode) {
        // Takes what it needs as parameters instead of captures. Parameters are stored in the
        // coroutine frame, while captures would stay in the lambda object and be valid only as
        // long as that object exists.
        auto written = [](NamespaceOperations* self, ClientCore* c, ts::Opcode o,
                          std::size_t before) -> runtime::Task<void> {
            std::vector<ts::Event> sent;
            // Waits for the count to rise above `before` rather than above zero, since earlier
            // requests with the same opcode are still in the log. The last assignment leaves the
            // new request at the back of `sent`, where the next loop reads its ID.
            while ((sent = self->requests_of(o)).size() == before) {
                co_await runtime::sleep_for(2ms);
            }
            // The server can log a request before the client has recorded the write as finished.
            // Dropping the operation in that gap would test an unwritten request, which is a
            // different case, so the client's own mark is awaited too.
            while (!c->requests().request_was_written(*sent.back().request_id)) {
                co_await runtime::sleep_for(2ms);
            }
        };
        auto body = [](runtime::Task<T> work, runtime::Task<void> watch) -> runtime::Task<void> {
            // Index 1 is the watcher. If the operation finishes first, nothing was abandoned and
            // the checks that follow in the caller would mean nothing, hence the expectation.
            auto raced = co_await runtime::race(std::move(work), std::move(watch));
            EXPECT_EQ(raced.index(), 1u) << "the operation ended before it was dropped";
        };
        // The watcher looks at the last core in cores_, so the operation passed in has to belong
        // to that core. The count of earlier requests is taken while the arguments are evaluated,
        // before run() is called.
        run(body(std::move(operation),
                 written(this, this->cores_.back().get(), opcode, requests_of(opcode).size())));
    }
};

TYPED_TEST_SUITE(NamespaceOperations, AllFlavors, FlavorNames);

// Resolves into `slot`; the last of `count` resolutions wakes the waiter.
runtime::Task<void> resolve_into(std::shared_ptr<ClientCore> core,
                                 std::expected<NamespaceId, ClientError>* slot, int* done,
                                 int count, runtime::Notify* all_done) {
    *slot = co_await resolve_selected_namespace(std::move(core));
    // `done` and `all_done` live in the frame of the waiting coroutine. Only the last resolution
    // notifies it, so the frame outlives the others' use of them, and nothing here touches the
    // pointers after the notification.
    if (++*done == count) {
        all_done->notify_one();
    }
}

TYPED_TEST(NamespaceOperations, ConcurrentFirstResolutionsSendOneOpen) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    // Zero stands for no selection; the server's IDs are positive.
    EXPECT_EQ(selected_namespace(*core), 0u);
    // Answered late, so that every resolution finds the open still in flight.
    this->server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceOpen},
                                              .delay_before_header = 100ms});

    constexpr int COUNT = 32;
    // Filled with an error beforehand, so that a slot no resolution wrote to fails the checks
    // below instead of passing unnoticed. The vector is not resized afterwards, which keeps the
    // pointers to its elements valid.
    std::vector<std::expected<NamespaceId, ClientError>> results(
        COUNT, std::unexpected(ClientError(client_errors::ClientClosed{})));
    auto body =
        [](std::shared_ptr<ClientCore> c,
           std::vector<std::expected<NamespaceId, ClientError>>* slots) -> runtime::Task<void> {
        runtime::Notify all_done;
        int done = 0;
        for (auto& slot : *slots) {
            // Spawned rather than awaited one after another: awaiting the first would complete the
            // open before the second began, and the later 31 would find a selection instead of
            // joining an open in flight.
            runtime::current_scheduler().spawn(resolve_into(c, &slot, &done, COUNT, &all_done));
        }
        co_await all_done.notified();
    };
    this->run(body(core, &results));
    for (const auto& result : results) {
        ASSERT_TRUE(result) << fmt_client_error(result.error());
        EXPECT_EQ(*result, 1u);
    }
    EXPECT_EQ(selected_namespace(*core), 1u);
    // The empty name, create_if_missing and the default policy.
    const auto opens = this->requests_of(ts::Opcode::NamespaceOpen);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].raw, (Bytes{0x07, 0x00, 0x01, 0x00, 0x14}));

    // Later operations on the selected namespace send no open.
    auto report = this->run(experimental_stats(core));
    ASSERT_TRUE(report) << fmt_client_error(report.error());
    ASSERT_TRUE(this->run(experimental_sync(core)));
    EXPECT_EQ(this->requests_of(ts::Opcode::NamespaceOpen).size(), 1u);
    const auto stats = this->requests_of(ts::Opcode::ExperimentalStats);
    ASSERT_EQ(stats.size(), 1u);
    // The second octet is the request ID. The open took 0, so the stats request carries 1 and the
    // sync below 2, each followed by namespace 1 in eight octets, most significant first.
    EXPECT_EQ(stats[0].raw, (Bytes{0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}));
    const auto syncs = this->requests_of(ts::Opcode::ExperimentalSync);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].raw, (Bytes{0x06, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01}));
}

TYPED_TEST(NamespaceOperations, AFailedOpenIsNotRemembered) {
    // The deadline is well below the 5s delay used further down, so the client gives up before the
    // server answers.
    auto core = this->connected({.request_timeout = 1s});
    ASSERT_TRUE(core);

    // Refused: the operation that needed it sends nothing of its own.
    ts::RequestFault forbidden = answer(ts::Opcode::NamespaceOpen, S::Forbidden, bytes_of("no"));
    // The refusal is not to be applied to the store as well, in keeping with what a server that
    // says Forbidden has done.
    forbidden.apply_mutation = false;
    this->server_->add_fault(forbidden);
    // The caller gets the error of the open itself, not one about the sync it asked for.
    EXPECT_EQ(this->run(experimental_sync(core)).error(),
              ClientError(client_errors::Server{S::Forbidden, "no"}));
    EXPECT_EQ(selected_namespace(*core), 0u);
    EXPECT_TRUE(this->requests_of(ts::Opcode::ExperimentalSync).empty());

    // Written, then no answer within the deadline: the server may have created it.
    ts::RequestFault silent{.match = {.opcode = ts::Opcode::NamespaceOpen},
                            .delay_before_header = 5s};
    this->server_->add_fault(silent);
    // task() turns the awaitable resolution into a task that run() can drive. The timeout comes
    // wrapped as ambiguous because the default resolution opens with create.
    EXPECT_EQ(this->run(resolve_selected_namespace(core).task()).error(),
              ambiguous_outcome(Operation::NamespaceOpen,
                                client_errors::Timeout{Operation::ResponseBodyRead}));
    EXPECT_EQ(selected_namespace(*core), 0u);

    // Each resolution tries again; this one finds the namespace the last one created.
    auto resolved = this->run(resolve_selected_namespace(core).task());
    ASSERT_TRUE(resolved) << fmt_client_error(resolved.error());
    EXPECT_EQ(*resolved, 1u);
    // One refused, one left unanswered and one that succeeded. Neither failure was retried within
    // its own resolution, or there would be more.
    EXPECT_EQ(this->requests_of(ts::Opcode::NamespaceOpen).size(), 3u);
}

TYPED_TEST(NamespaceOperations, ResolutionUsesTheConfiguredNameAndPolicy) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    // A reference into the core, so the assignments below change the configuration that the next
    // resolution reads.
    SelectedNamespace& state = core->selected_namespace();

    // What the configuration decides is refused before anything is sent, closed or not.
    state.configured_name = std::string(256, 'n');
    // 256 octets is one more than the limit. The limit applies to the encoded name, not to a count
    // of characters.
    const ClientError too_long =
        client_errors::Protocol{"namespace name is invalid: namespace name exceeds 255 octets"};
    EXPECT_EQ(this->run(resolve_selected_namespace(core).task()).error(), too_long);
    state.configured_name = "cache";
    // The name is valid by now, so the missing policy is what gets reported.
    state.configured_policy.reset();
    const ClientError missing = client_errors::Protocol{"namespace policy is missing"};
    EXPECT_EQ(this->run(resolve_selected_namespace(core).task()).error(), missing);
    // An absent TTL is a valid policy, but a TTL that is present has to be positive. The check is
    // reached through experimental_stats here, which shows that an operation needing the selection
    // hands on the configuration error and sends no request of its own.
    state.configured_policy = NamespacePolicy{.default_ttl_milliseconds = 0};
    EXPECT_EQ(this->run(experimental_stats(core)).error(),
              ClientError(client_errors::Protocol{
                  "namespace policy is invalid: fixed namespace TTL must be positive"}));
    EXPECT_TRUE(this->requests().empty());

    state.configured_policy = NamespacePolicy{.default_ttl_milliseconds = 60000};
    auto resolved = this->run(resolve_selected_namespace(core).task());
    ASSERT_TRUE(resolved) << fmt_client_error(resolved.error());
    const auto opens = this->requests_of(ts::Opcode::NamespaceOpen);
    ASSERT_EQ(opens.size(), 1u);
    // Where the open with the empty name had 0x00, this one has 0x05, the length of "cache", and
    // then the name itself. The policy comes last and is longer than the default one because it
    // carries a TTL.
    EXPECT_EQ(opens[0].raw,
              (Bytes{0x07, 0x00, 0x01, 0x05, 'c', 'a', 'c', 'h', 'e', 0x15, 0xC0, 0x53, 0x07}));
    EXPECT_EQ(this->server_->store().find_namespace(bytes_of("cache"))->id, *resolved);

    // With a selection the resolution is complete before it is awaited: nothing suspends,
    // nothing is started, nothing is allocated.
    std::optional<NamespaceResolutionResult> at_once;
    // The awaiter is driven by hand, with no scheduler involved. If it were not ready, `at_once`
    // would stay empty and the comparison below would fail. The counts are read only where the
    // allocation hooks are compiled in, hence maybe_unused.
    [[maybe_unused]] const auto counts = test::count_allocations([&] {
        NamespaceResolution resolution = resolve_selected_namespace(core);
        if (resolution.await_ready())
            at_once = resolution.await_resume();
    });
    EXPECT_EQ(at_once, resolved);
#ifdef QUORVELIN_ALLOCATION_HOOKS
    EXPECT_EQ(counts.allocations, 0);
#endif

    // A closed client still has its selection, and opens nothing without one.
    core->status().close();
    EXPECT_EQ(this->run(resolve_selected_namespace(core).task()), resolved);
    clear_selected_namespace(*core, *resolved);
    // Without a selection the resolution has work to do, so it must not claim to be complete, even
    // though on a closed client that work ends in an error.
    EXPECT_FALSE(resolve_selected_namespace(core).await_ready());
    EXPECT_EQ(this->run(resolve_selected_namespace(core).task()).error(),
              ClientError(client_errors::ClientClosed{}));
    // The one request is the successful open. The four refused configurations or the closed client
    // would otherwise have added to it.
    EXPECT_EQ(this->requests().size(), 1u);
}

TYPED_TEST(NamespaceOperations, OpenUpdateAndDeleteMoveTheSelection) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    // Differs from the default policy, so the descriptors below show whether a policy came from
    // the server or was echoed from the request.
    const NamespacePolicy protected_items{.default_ttl_milliseconds = std::nullopt,
                                          .expiration_override = OverridePolicy::Allowed,
                                          .default_eviction = EvictionDefault::EvictionProtected};

    auto a = this->run(namespace_open(core, bytes_of("a"), true, NamespacePolicy{}));
    ASSERT_TRUE(a) << fmt_client_error(a.error());
    // The descriptor holds ID, revision and policy; the flag after it tells whether this call
    // created the namespace. A new namespace starts at revision 1.
    EXPECT_EQ(*a, (NamespaceOpenOutcome{{1, 1, NamespacePolicy{}}, true}));
    auto b = this->run(namespace_open(core, bytes_of("b"), true, protected_items));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (NamespaceOpenOutcome{{2, 1, protected_items}, true}));
    EXPECT_EQ(selected_namespace(*core), 2u);
    // Opening an existing namespace reports the server's policy, not the one sent.
    auto again = this->run(namespace_open(core, bytes_of("a"), true, protected_items));
    EXPECT_EQ(again, (NamespaceOpenOutcome{{1, 1, NamespacePolicy{}}, false}));
    auto plain = this->run(namespace_open(core, bytes_of("b"), false, std::nullopt));
    EXPECT_EQ(plain, (NamespaceOpenOutcome{{2, 1, protected_items}, false}));
    // The open of "a" moved the selection to 1 and the open of "b" moved it back to 2.
    EXPECT_EQ(selected_namespace(*core), 2u);
    EXPECT_EQ(this->run(namespace_open(core, bytes_of("zz"), false, std::nullopt)).error(),
              ClientError(client_errors::Server{S::NamespaceNotFound, "namespace not found"}));
    EXPECT_EQ(selected_namespace(*core), 2u);

    auto updated = this->run(namespace_update_policy(core, 1, 1, protected_items));
    ASSERT_TRUE(updated) << fmt_client_error(updated.error());
    EXPECT_EQ(*updated, (NamespaceDescriptor{1, 2, protected_items}));
    EXPECT_EQ(this->server_->store().find_namespace(bytes_of("a"))->revision, 2u);
    // The revision passed in is the one the caller believes is current. The first update raised it
    // from 1 to 2, so repeating the same call is refused instead of being applied a second time.
    EXPECT_EQ(this->run(namespace_update_policy(core, 1, 1, protected_items)).error(),
              ClientError(client_errors::Server{S::Conflict, "namespace revision is 2, not 1"}));
    const auto updates = this->requests_of(ts::Opcode::NamespaceUpdatePolicy);
    ASSERT_FALSE(updates.empty());
    // Read from the log, so the expected bytes do not depend on how many requests came before. The
    // cast holds because the IDs are still small enough for one octet.
    const auto update_id = static_cast<std::uint8_t>(*updates[0].request_id);
    EXPECT_EQ(updates[0].raw,
              (Bytes{0x08, update_id, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x1C}));

    // Deleting another namespace leaves the selection; deleting the selected one clears it.
    EXPECT_EQ(this->run(namespace_delete(core, 2, 7)).error(),
              ClientError(client_errors::Server{S::Conflict, "namespace revision is 1, not 7"}));
    // Revision 2, because the policy update above raised it. Namespace 2 was never updated and is
    // deleted at revision 1 below.
    ASSERT_TRUE(this->run(namespace_delete(core, 1, 2)));
    EXPECT_EQ(selected_namespace(*core), 2u);
    ASSERT_TRUE(this->run(namespace_delete(core, 2, 1)));
    EXPECT_EQ(selected_namespace(*core), 0u);
    const auto deletes = this->requests_of(ts::Opcode::NamespaceDelete);
    ASSERT_EQ(deletes.size(), 3u);
    const auto delete_id = static_cast<std::uint8_t>(*deletes[2].request_id);
    EXPECT_EQ(deletes[2].raw,
              (Bytes{0x09, delete_id, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}));

    // The next resolution opens the configured namespace anew.
    auto resolved = this->run(resolve_selected_namespace(core).task());
    // IDs 1 and 2 are gone, yet they are not handed out again: the new namespace gets 3.
    EXPECT_EQ(resolved, 3u);
    // Five opens by name, counting the one for "zz" that failed, and the one made by this
    // resolution.
    EXPECT_EQ(this->requests_of(ts::Opcode::NamespaceOpen).size(), 6u);
}

TYPED_TEST(NamespaceOperations, ArgumentRefusalsSendNothingEvenWhenClosed) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    const NamespacePolicy zero_ttl{.default_ttl_milliseconds = 0};
    const ClientError bad_id =
        client_errors::Protocol{"namespace ID must be a positive non-zero u64"};
    const ClientError bad_revision = client_errors::Protocol{"namespace revision must be positive"};
    // The operations that take a bare namespace ID report a zero as a configuration error, unlike
    // update and delete, which report a protocol error.
    const ClientError no_namespace =
        configuration_error("namespace_id", "must be a positive server-assigned namespace ID");
    // Holds a function rather than a task, since each case is run twice and a task can be awaited
    // once.
    struct Case {
        std::function<runtime::Task<Outcome>()> run;
        ClientError error;
    };
    // Some rows break several rules at once and so fix the order of the checks. 300 octets of 0xFF
    // are too long and not UTF-8, and the length is reported. An update with ID 0, revision 0 and
    // a zero TTL reports the ID, then the revision once the ID is valid, and the policy last. A
    // lone 0xC3 opens a two-octet UTF-8 sequence that never ends.
    const Case cases[] = {
        {[&] { return outcome_of(namespace_open(core, Bytes(256, 'n'), true, NamespacePolicy{})); },
         client_errors::Protocol{"namespace name is invalid: namespace name exceeds 255 octets"}},
        {[&] { return outcome_of(namespace_open(core, Bytes(300, 0xFF), false, std::nullopt)); },
         client_errors::Protocol{"namespace name is invalid: namespace name exceeds 255 octets"}},
        {[&] { return outcome_of(namespace_open(core, Bytes{0xC3}, true, NamespacePolicy{})); },
         client_errors::Protocol{"namespace name is invalid: namespace name is not UTF-8"}},
        {[&] { return outcome_of(namespace_open(core, bytes_of("n"), true, std::nullopt)); },
         client_errors::Protocol{"namespace policy is missing"}},
        {[&] { return outcome_of(namespace_open(core, bytes_of("n"), true, zero_ttl)); },
         client_errors::Protocol{
             "namespace policy is invalid: fixed namespace TTL must be positive"}},
        {[&] { return outcome_of(namespace_open(core, bytes_of("n"), false, NamespacePolicy{})); },
         client_errors::Protocol{"namespace policy is not allowed"}},
        {[&] { return outcome_of(namespace_update_policy(core, 0, 0, zero_ttl)); }, bad_id},
        {[&] { return outcome_of(namespace_update_policy(core, 1, 0, zero_ttl)); }, bad_revision},
        {[&] { return outcome_of(namespace_update_policy(core, 1, 1, zero_ttl)); },
         client_errors::Protocol{
             "namespace policy is invalid: fixed namespace TTL must be positive"}},
        {[&] { return namespace_delete(core, 0, 1); }, bad_id},
        {[&] { return namespace_delete(core, 1, 0); }, bad_revision},
        {[&] { return experimental_sync_in_namespace(core, 0); }, no_namespace},
        {[&] { return outcome_of(experimental_stats_in_namespace(core, 0)); }, no_namespace},
    };
    // The open client comes first because closing is not undone. The second pass expects the same
    // errors, so the arguments have to be checked before the connection state.
    for (const bool closed : {false, true}) {
        if (closed) {
            core->status().close();
        }
        for (const Case& c : cases) {
            EXPECT_EQ(this->run(c.run()).error(), c.error)
                << fmt_client_error(c.error) << (closed ? " (closed)" : "");
        }
    }
    EXPECT_TRUE(this->requests().empty());
    // With a valid argument the same client does report that it is closed, which shows that the
    // second pass really ran on a closed one.
    EXPECT_EQ(this->run(experimental_sync_in_namespace(core, 1)).error(),
              ClientError(client_errors::ClientClosed{}));
}

// Every status of every operation's contract ends as the server's definite answer; any
// other answer is ambiguous exactly for the operations that may have changed something.
TYPED_TEST(NamespaceOperations, EveryStatusAndItsAmbiguityClass) {
    // Leaves room for two more attempts, so the count of one request per case below shows a
    // decision not to retry rather than a lack of attempts.
    auto core = this->connected({.max_attempts = 3});
    ASSERT_TRUE(core);
    for (const NamedOperation& op : operations()) {
        SCOPED_TRACE(op.name);
        // Gives the expected error for an answer the client cannot accept. For example, NotFound
        // in reply to a sync is an ambiguous outcome around the unexpected response, while in
        // reply to stats it is the unexpected response alone.
        const auto wrap = [&op](ClientError cause) {
            return op.ambiguous_once_written ? ambiguous_outcome(op.operation, std::move(cause))
                                             : cause;
        };
        struct Case {
            ts::RequestFault fault;
            ClientError error;
        };
        std::vector<Case> cases;
        for (const S status : op.error_statuses) {
            // The payload of an error is its message. 0xFF cannot occur in UTF-8, so the client
            // has to replace it with U+FFFD, the three octets EF BF BD, instead of failing on it.
            cases.push_back({answer(op.opcode, status, {'n', 'o', ' ', 0xFF}),
                             client_errors::Server{status, "no \xEF\xBF\xBD"}});
        }
        // None of these is in any row's error_statuses, nor a success for any of the operations.
        for (const S status : {S::NotFound, S::UnsupportedOpcode, S::Accepted}) {
            cases.push_back(
                {answer(op.opcode, status),
                 wrap(client_errors::UnexpectedResponse{
                     op.operation,
                     "unexpected status " + std::string(protocol::fmt_response_status(status))})});
        }
        for (const Case& c : cases) {
            const std::size_t before = this->requests_of(op.opcode).size();
            this->server_->add_fault(c.fault);
            EXPECT_EQ(this->run(op.run(core)).error(), c.error) << fmt_client_error(c.error);
            EXPECT_EQ(this->requests_of(op.opcode).size(), before + 1);  // never retried
            // The reply was complete, however unwelcome, so the connection can serve the next
            // case.
            EXPECT_EQ(core->status().state(), ConnectionState::Connected);
        }
    }
}

// The domain statuses with answers their checks refuse.
TYPED_TEST(NamespaceOperations, RefusedSuccessesAndTheirAmbiguityClass) {
    auto core = this->connected({.max_attempts = 3});
    ASSERT_TRUE(core);
    // Well formed, but wrong in three different ways below: it comes with Created for an open that
    // did not ask for creation, with ID 9 for an update of namespace 1, and for an update whose
    // revision has no successor.
    const Bytes other_namespace = encode_namespace_descriptor({9, 2, {}}).value();
    const auto unexpected = [](Operation operation, std::string message) {
        return ClientError(client_errors::UnexpectedResponse{operation, std::move(message)});
    };
    const std::string short_descriptor =
        "invalid namespace descriptor: frame is too short: expected at least 16 bytes, got 3";
    struct Case {
        std::function<runtime::Task<Outcome>()> run;
        ts::RequestFault fault;
        ClientError error;
    };
    // The first two rows send the same broken descriptor and differ only in the create flag, which
    // alone decides whether the error is wrapped as ambiguous.
    const Case cases[] = {
        {[&] { return outcome_of(namespace_open(core, bytes_of("t"), true, NamespacePolicy{})); },
         answer(ts::Opcode::NamespaceOpen, S::Created, {1, 2, 3}),
         ambiguous_outcome(Operation::NamespaceOpen,
                           unexpected(Operation::NamespaceOpen, short_descriptor))},
        {[&] { return outcome_of(namespace_open(core, bytes_of("t"), false, std::nullopt)); },
         answer(ts::Opcode::NamespaceOpen, S::Ok, {1, 2, 3}),
         unexpected(Operation::NamespaceOpen, short_descriptor)},
        {[&] { return outcome_of(namespace_open(core, bytes_of("t"), false, std::nullopt)); },
         answer(ts::Opcode::NamespaceOpen, S::Created, other_namespace),
         unexpected(Operation::NamespaceOpen, "unexpected status Created")},
        {[&] { return outcome_of(namespace_update_policy(core, 1, 1, NamespacePolicy{})); },
         answer(ts::Opcode::NamespaceUpdatePolicy, S::Ok, other_namespace),
         ambiguous_outcome(Operation::NamespaceUpdatePolicy,
                           unexpected(Operation::NamespaceUpdatePolicy,
                                      "descriptor namespace ID 9 does not match requested "
                                      "namespace ID 1"))},
        {[&] {
             // The ID matches the descriptor's, so that check passes. An update has to end at the
             // next revision, and after UINT64_MAX there is none, so no success can be accepted.
             return outcome_of(namespace_update_policy(core, 9, UINT64_MAX, NamespacePolicy{}));
         },
         answer(ts::Opcode::NamespaceUpdatePolicy, S::Ok, other_namespace),
         ambiguous_outcome(Operation::NamespaceUpdatePolicy, policy_revision_exhausted_error())},
        {[&] { return namespace_delete(core, 1, 1); },
         answer(ts::Opcode::NamespaceDelete, S::Deleted, {0}),
         ambiguous_outcome(Operation::NamespaceDelete,
                           unexpected(Operation::NamespaceDelete,
                                      "NAMESPACE_DELETE success responses must have an empty "
                                      "payload"))},
        {[&] { return experimental_sync_in_namespace(core, 1); },
         answer(ts::Opcode::ExperimentalSync, S::Ok, {0}),
         ambiguous_outcome(Operation::ExperimentalSync,
                           unexpected(Operation::ExperimentalSync,
                                      "EXPERIMENTAL_SYNC success responses must have an empty "
                                      "payload"))},
        {[&] { return outcome_of(experimental_stats_in_namespace(core, 1)); },
         answer(ts::Opcode::ExperimentalStats, S::Ok, bytes_of(R"({"workers":[]})")),
         unexpected(Operation::ExperimentalStats,
                    "EXPERIMENTAL_STATS response must contain a string storage member")},
    };
    // Neither zero nor an ID used in the cases, so a selection that was moved or cleared would
    // show.
    select_namespace(*core, 5);
    for (const Case& c : cases) {
        const std::size_t before = this->requests().size();
        this->server_->add_fault(c.fault);
        EXPECT_EQ(this->run(c.run()).error(), c.error) << fmt_client_error(c.error);
        EXPECT_EQ(this->requests().size(), before + 1);
        // No refused answer moves the selection or breaks the connection.
        EXPECT_EQ(selected_namespace(*core), 5u);
        EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    }
}

// A connection broken after the write, and a deadline that runs out while waiting for
// the answer: ambiguous for the operations that may have changed something, retried (or
// plain) for the others.
TYPED_TEST(NamespaceOperations, BrokenConnectionsAndDeadlines) {
    // Room for a reconnect under a loaded machine, yet shorter than the silent server below.
    auto core = this->connected({.request_timeout = 4s, .max_attempts = 3});
    ASSERT_TRUE(core);
    // Creates "t" as namespace 1 at revision 1, which the rows of the table refer to. Without it
    // the retried open of "t" would find nothing when the store answers.
    ASSERT_TRUE(this->run(namespace_open(core, bytes_of("t"), true, NamespacePolicy{})));
    for (const NamedOperation& op : operations()) {
        SCOPED_TRACE(op.name);
        const std::size_t before = this->requests_of(op.opcode).size();
        this->server_->add_fault(
            ts::RequestFault{.match = {.opcode = op.opcode}, .cut = ts::Cut::CloseAfterRequest});
        auto cut = this->run(op.run(core));
        // The server logs a request on its own thread, possibly just after answering it.
        const std::size_t expected = before + (op.ambiguous_once_written ? 1 : 2);
        // Waits up to two seconds for the log to catch up. Running out is not an error here; the
        // size checks below report it.
        for (int i = 0; i < 200 && this->requests_of(op.opcode).size() < expected; ++i)
            std::this_thread::sleep_for(10ms);
        const auto sent = this->requests_of(op.opcode);
        if (op.ambiguous_once_written) {
            ASSERT_FALSE(cut);
            const auto* ambiguous = cut.error().template get_if<client_errors::AmbiguousOutcome>();
            ASSERT_NE(ambiguous, nullptr) << fmt_client_error(cut.error());
            EXPECT_EQ(ambiguous->operation, op.operation);
            EXPECT_EQ(sent.size(), before + 1);
            // The client does not reconnect on its own behalf after an ambiguous outcome. The
            // silent request below therefore has to repair the connection first, within its own
            // deadline.
            EXPECT_EQ(core->status().state(), ConnectionState::Failed);
        } else {
            // Retried on a new connection with the same request ID; the store answers. The
            // previous case's silent request may be logged late, so the last two are compared.
            ASSERT_GE(sent.size(), before + 2);
            // The original and its retry are the last two entries. The same request ID shows that
            // it is one request sent again, and the differing connection shows that it was not
            // sent twice on the broken one.
            const auto& first = sent[sent.size() - 2];
            const auto& retry = sent.back();
            EXPECT_EQ(first.request_id, retry.request_id);
            EXPECT_NE(first.connection, retry.connection);
            EXPECT_TRUE(cut) << fmt_client_error(cut.error());
        }

        // One second longer than the client's deadline, so the client is the one to give up.
        ts::RequestFault silent{.match = {.opcode = op.opcode}, .delay_before_header = 5s};
        this->server_->add_fault(silent);
        const ClientError read_timeout = client_errors::Timeout{Operation::ResponseBodyRead};
        const ClientError timed_out = this->run(op.run(core)).error();
        if constexpr (std::is_same_v<TypeParam, TlsOverTcp>) {
            // The exchange cost the connection, and a retry finds no time left to reconnect.
            EXPECT_EQ(timed_out,
                      op.ambiguous_once_written
                          ? ambiguous_outcome(op.operation, read_timeout)
                          : ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
            EXPECT_EQ(core->status().state(), ConnectionState::Failed);
        } else {
            // Only the request's stream is lost: nothing is retried, the connection stays.
            const ClientError stream_timeout = client_errors::Timeout{Operation::StreamRead};
            // The deadline may be noticed by the wait for the body or by the read on the stream,
            // and which comes first is not fixed, so both are accepted. The ambiguity is not open
            // to chance and is checked in either form.
            if (op.ambiguous_once_written) {
                EXPECT_TRUE(timed_out == ambiguous_outcome(op.operation, read_timeout) ||
                            timed_out == ambiguous_outcome(op.operation, stream_timeout))
                    << fmt_client_error(timed_out);
            } else {
                EXPECT_TRUE(timed_out == read_timeout || timed_out == stream_timeout)
                    << fmt_client_error(timed_out);
            }
            EXPECT_EQ(core->status().state(), ConnectionState::Connected);
        }
    }
    // The next request repairs the connection first.
    EXPECT_TRUE(this->run(ping(core)));
    // Over TLS the last row left the connection failed, so the ping had to reconnect; on the other
    // transports it was still connected.
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

TYPED_TEST(NamespaceOperations, StatsReportIsReturnedByteForByte) {
    auto core = this->connected({.max_attempts = 3});
    ASSERT_TRUE(core);
    // Leading and trailing whitespace, a space before a colon and an escape for a plain character
    // would all be lost if the report were parsed and written out again.
    const std::string text =
        " {\"workers\" : [\"w0\", \"w\\u0031\"],\n\t\"storage\":\"memory\" }\r\n";
    this->server_->store().set_stats_report(text);
    auto report = this->run(experimental_stats(core));
    ASSERT_TRUE(report) << fmt_client_error(report.error());
    EXPECT_EQ(report->text(), text);
    // The report is still held here, but the memory reserved for the request has been given back.
    EXPECT_EQ(core->request_budget()->reserved(), 0u);

    // Valid JSON, so it is refused for its shape and not for its syntax.
    this->server_->store().set_stats_report("[]");
    EXPECT_EQ(
        this->run(experimental_stats(core)).error(),
        ClientError(client_errors::UnexpectedResponse{
            Operation::ExperimentalStats, "EXPERIMENTAL_STATS response must be a JSON object"}));
    EXPECT_EQ(this->run(experimental_stats_in_namespace(core, 99)).error(),
              ClientError(client_errors::Server{S::NamespaceNotFound, "namespace 99 not found"}));
    // One request per call, although three attempts were allowed: neither the refused report nor
    // the server's error leads to a retry.
    EXPECT_EQ(this->requests_of(ts::Opcode::ExperimentalStats).size(), 3u);
}

// An abandoned SYNC or STATS costs the connection where the unread reply would put its one
// stream out of step (TLS over TCP); on QUIC only its own stream, as any dropped request.
TYPED_TEST(NamespaceOperations, AbandonedSyncOrStatsCostsTheConnectionOnlyOverTls) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    // Selects the namespace up front, so that the abandoned operations below have no open to send
    // first and the request they are dropped on is their own.
    ASSERT_TRUE(this->run(resolve_selected_namespace(core).task()));
    EXPECT_EQ(this->run(experimental_sync_in_namespace(core, 99)).error(),
              ClientError(client_errors::Server{S::NamespaceNotFound, "namespace 99 not found"}));

    // Known at compile time for each transport; the count of new connections below is derived from
    // it as well.
    constexpr auto expected = std::is_same_v<TypeParam, TlsOverTcp> ? ConnectionState::Failed
                                                                    : ConnectionState::Connected;
    ts::RequestFault silent{.match = {.opcode = ts::Opcode::ExperimentalSync},
                            .delay_before_header = 5s};
    this->server_->add_fault(silent);
    this->abandon_once_written(experimental_sync(core), ts::Opcode::ExperimentalSync);
    EXPECT_EQ(core->status().state(), expected);
    // Dropping the operation must also take its request out of the table, or its place would stay
    // occupied although nobody waits for the answer.
    EXPECT_EQ(core->requests().in_flight(), 0u);

    // Counted before the repair, so that the difference is exactly the connections the next sync
    // needed: one over TLS, none where the old connection survived.
    const auto accepted = this->server_->log().of_kind(ts::EventKind::ConnectionAccepted).size();
    auto repaired = this->run(experimental_sync(core));
    EXPECT_TRUE(repaired) << fmt_client_error(repaired.error());
    EXPECT_EQ(this->server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(),
              accepted + (expected == ConnectionState::Failed ? 1 : 0));
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);

    // The same delayed answer, now for stats. Being a read does not help: its unread reply would
    // be in the way just as the sync's would.
    silent.match.opcode = ts::Opcode::ExperimentalStats;
    this->server_->add_fault(silent);
    this->abandon_once_written(experimental_stats(core), ts::Opcode::ExperimentalStats);
    EXPECT_EQ(core->status().state(), expected);
    EXPECT_EQ(core->requests().in_flight(), 0u);
}

}  // namespace
}  // namespace quorvelin::core
