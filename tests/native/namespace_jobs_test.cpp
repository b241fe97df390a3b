// The namespace job bodies run directly on a connected client, on the two transports a
// native worker offers (QUIC on the completion runtime, TLS over TCP on the readiness
// runtime): the namespace-scoped exact-ID job, open, policy update and delete, with the
// selection each leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "native/native_test_support.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {
namespace {

namespace ts = testserver;
using core::e2e::bytes_of;
using test::kAbsent;
using test::kAmbiguous;
using test::kConfiguration;
using test::kCreated;
using test::kDeleted;
using test::kDone;
using test::kProtocol;
using test::kReplaced;
using test::kServer;
using test::kValue;
using test::kValueError;
using test::Triple;
using test::triple_of;
using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;

// The same bytes carry stored values in successful records and the message in error records, so
// one conversion serves both. Nothing is validated or trimmed, and an empty record gives an empty
// string.
std::string text_of(const NativeResult& result) {
    return {result.data.begin(), result.data.end()};
}

// Gives each test its own server and one connected client, shared by the helpers below. A helper
// builds a job, runs the body to completion with run and returns the record that the body itself
// yields. The receiving end of the reply channel is never read, but stays alive until the helper
// returns.
template <class Flavor>
class NamespaceJobs : public core::e2e::TestServerClients<typename Flavor::Runtime> {
  protected:
    using Base = core::e2e::TestServerClients<typename Flavor::Runtime>;
    using Base::run;
    using Base::server_;

    // Connects over the flavor's transport. When the base setup leaves no server there is no port
    // to connect to, so it stops before dereferencing the null pointer. A failed connect ends
    // setup with client_ still empty, which TearDown allows for.
    void SetUp() override {
        Base::SetUp();
        if (!server_)
            return;
        auto client = run(core::connect_client(
            Flavor::make_transport(), core::e2e::options_for(*server_, Flavor::port(*server_))));
        ASSERT_TRUE(client) << core::fmt_client_error(client.error());
        client_ = std::move(*client);
    }

    // Checks after every test that the job bodies gave back what they took: no bytes reserved in
    // the request budget and no request in flight. A reservation leaked on an error path therefore
    // fails here even if the test's own checks passed. The client is dropped before the base
    // teardown so that it does not outlive what the base takes down.
    void TearDown() override {
        if (client_.core) {
            EXPECT_EQ(client_.core->request_budget()->reserved(), 0u);
            EXPECT_EQ(client_.core->requests().in_flight(), 0u);
        }
        client_ = {};
        Base::TearDown();
    }

    // Counts over the server's whole log since the test began, so a test interested in later
    // traffic takes a count first and compares. It sees only what reached the server; a job
    // refused locally adds nothing.
    std::size_t requests_of(ts::Opcode opcode) const {
        std::size_t count = 0;
        for (const auto& event : server_->log().of_kind(ts::EventKind::Request))
            count += event.opcode == opcode ? 1 : 0;
        return count;
    }
    std::size_t requests_sent() const {
        return server_->log().of_kind(ts::EventKind::Request).size();
    }

    // The policy goes with creation only: an open with create false passes none. Success also
    // moves the client's selection to the opened namespace, so the order of opens matters to the
    // tests that check it.
    NativeResult open(std::string_view name, bool create = true) {
        auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
        OpenNamespaceJob job{
            .create_if_missing = create,
            .name = bytes_of(name),
            .policy = create ? std::optional(core::NamespacePolicy{}) : std::nullopt,
            .reply = std::move(reply)};
        return run(namespace_open_job(client_, job));
    }

    // Creates the namespace if needed and reads its ID from the descriptor in the record. When the
    // record holds an error instead, the decode fails, the check reports the error text and the ID
    // is 0, which the update and delete jobs refuse.
    core::NamespaceId open_id(std::string_view name) {
        const NativeResult opened = open(name);
        auto descriptor = core::decode_namespace_descriptor(opened.data);
        EXPECT_TRUE(descriptor) << text_of(opened);
        return descriptor ? descriptor->namespace_id : 0;
    }

    // The scoped job with its inputs reserved in the client's budget, as the export does.
    std::expected<NativeResult, core::ClientError> scoped(std::uint32_t operation,
                                                          core::NamespaceId namespace_id,
                                                          Bytes item_id, Bytes value = {}) {
        // The sizes must be read before both vectors are moved into the job below. For the item ID
        // "item" and the value "in a" this reserves 4 + 4 = 8 bytes. The job then owns the
        // reservation, and TearDown expects the budget to be back at 0.
        auto reservation = core::try_reserve_request_budget(client_.core->request_budget(),
                                                            item_id.size() + value.size());
        EXPECT_TRUE(reservation);
        auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
        ScopedExecuteJob job{.operation = operation,
                             .namespace_id = namespace_id,
                             .input_reservation = std::move(*reservation),
                             .item_id = std::move(item_id),
                             .value = std::move(value),
                             .reply = std::move(reply)};
        return run(scoped_execute_job(client_, job));
    }

    // Folds the error arm into a record, so tests can compare one triple whether the job returned
    // a record or failed with a client error. Use scoped directly when the arm itself matters.
    NativeResult scoped_record(std::uint32_t operation, core::NamespaceId namespace_id,
                               Bytes item_id, Bytes value = {}) {
        auto outcome = scoped(operation, namespace_id, std::move(item_id), std::move(value));
        return outcome ? std::move(*outcome) : client_error_result(std::move(outcome.error()));
    }

    // The revision is the one the caller believes is current; the server refuses the update if it
    // has moved on. Leaving the policy out sends a default one, which suits calls expected to
    // fail.
    NativeResult update(core::NamespaceId namespace_id, std::uint64_t revision,
                        core::NamespacePolicy policy = {}) {
        auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
        UpdateNamespacePolicyJob job{.namespace_id = namespace_id,
                                     .expected_revision = revision,
                                     .reply = std::move(reply),
                                     .policy = policy};
        return run(namespace_policy_update_job(client_, job));
    }

    // Needs the current revision as an update does. Storing or deleting items does not advance it,
    // so a namespace whose policy was never updated is still removed at revision 1.
    NativeResult remove(core::NamespaceId namespace_id, std::uint64_t revision) {
        auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
        DeleteNamespaceJob job{
            .namespace_id = namespace_id, .expected_revision = revision, .reply = std::move(reply)};
        return run(namespace_delete_job(client_, job));
    }

    // Read from the client core, where the open and delete jobs change it; 0 means that no
    // namespace is selected.
    core::NamespaceId selected() const { return core::selected_namespace(*client_.core); }

    core::ConnectedClient client_;
};

using NativeFlavors = ::testing::Types<core::e2e::TlsOverTcp, core::e2e::Completion>;
// Every test below runs once for each flavor, so its expectations, error texts included, must hold
// on both transports.
TYPED_TEST_SUITE(NamespaceJobs, NativeFlavors, core::e2e::FlavorNames);

// Namespace 7 is never opened here, which does not matter: each call has to be refused before the
// namespace is looked at by the server.
TYPED_TEST(NamespaceJobs, ScopedJobRefusesWhatItDoesNotRunWithoutTraffic) {
    const std::string unsupported =
        "invalid operation: unsupported namespace-scoped operation from the generated Smithy "
        "contract";
    const std::uint32_t refused[] = {0,
                                     QUORVELIN_OPERATION_PING,
                                     QUORVELIN_OPERATION_NAMESPACE_OPEN,
                                     QUORVELIN_OPERATION_NAMESPACE_UPDATE_POLICY,
                                     QUORVELIN_OPERATION_NAMESPACE_DELETE,
                                     15,
                                     22,
                                     QUORVELIN_OPERATION_RECONNECT};
    for (const std::uint32_t operation : refused) {
        const NativeResult result = this->scoped_record(operation, 7, bytes_of("k"));
        EXPECT_EQ(triple_of(result), kConfiguration) << operation;
        EXPECT_EQ(text_of(result), unsupported) << operation;
    }
    // One byte over the limit of 32, so this pins the boundary as well as the message. The
    // operation is a supported one, which leaves the length as the only reason to refuse.
    const NativeResult long_id = this->scoped_record(QUORVELIN_OPERATION_GET, 7, Bytes(33, 'i'));
    EXPECT_EQ(triple_of(long_id), kConfiguration);
    EXPECT_EQ(text_of(long_id), "invalid item_id: must contain at most 32 bytes, got 33");
    // The JSON text is checked on the client, and the failure has the value category, (3, 0, 7),
    // instead of the configuration category, (3, 0, 2), of the refusals above.
    const NativeResult not_json =
        this->scoped_record(QUORVELIN_OPERATION_SET_JSON, 7, bytes_of("k"), bytes_of("{nope"));
    EXPECT_EQ(triple_of(not_json), kValueError) << text_of(not_json);
    // Covers all the calls above at once. Connecting logs no request either, or the count could
    // not be zero.
    EXPECT_EQ(this->requests_sent(), 0u);
}

TYPED_TEST(NamespaceJobs, ScopedJobRunsInTwoNamespacesSideBySideAndLeavesTheSelection) {
    // The order matters: b is opened last and so becomes the selection, which makes every scoped
    // call on a below a call outside the selected namespace.
    const core::NamespaceId a = this->open_id("a");
    const core::NamespaceId b = this->open_id("b");
    ASSERT_NE(a, b);
    ASSERT_EQ(this->selected(), b);
    // Taken after both opens, so an equal count at the end shows that no scoped job opened a
    // namespace behind the scenes.
    const std::size_t opens = this->requests_of(ts::Opcode::NamespaceOpen);

    // One item ID is used in both namespaces on purpose. The first set in b must report created,
    // (2, 4, 0), although a already holds the ID; only the second set in b reports replaced, (2,
    // 5, 0).
    const Bytes id = bytes_of("item");
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_SET, a, id, bytes_of("in a"))),
              kCreated);
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_SET, b, id, bytes_of("in b"))),
              kCreated);
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_SET, b, id, bytes_of("b again"))),
              kReplaced);
    // Raw: the caller's bytes as stored, no envelope.
    const NativeResult in_a = this->scoped_record(QUORVELIN_OPERATION_GET, a, id);
    EXPECT_EQ(triple_of(in_a), kValue);
    EXPECT_EQ(text_of(in_a), "in a");
    EXPECT_EQ(text_of(this->scoped_record(QUORVELIN_OPERATION_GET, b, id)), "b again");

    // Deleting from a must make the item absent there for both get operations, while the last read
    // shows that b still has its own value under the same ID.
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_DELETE, a, id)), kDeleted);
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_GET, a, id)), kAbsent);
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_GET_V0, a, id)), kAbsent);
    EXPECT_EQ(text_of(this->scoped_record(QUORVELIN_OPERATION_GET, b, id)), "b again");

    // An empty item ID is an item ID like any other.
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_SET_STRUCTURED, a, {}, {0xF5})),
              kCreated);
    const NativeResult structured = this->scoped_record(QUORVELIN_OPERATION_GET_STRUCTURED, a, {});
    EXPECT_EQ(triple_of(structured), kValue);
    EXPECT_EQ(structured.data, Bytes{0xF5});

    // The namespace operations ignore item ID and value.
    const NativeResult stats =
        this->scoped_record(QUORVELIN_OPERATION_EXPERIMENTAL_STATS, a, bytes_of("x"), {1});
    EXPECT_EQ(triple_of(stats), kValue);
    EXPECT_EQ(text_of(stats), ts::kDefaultStatsReport);
    // Sync has nothing to return, so it ends as done, (0, 1, 0), where stats above returns its
    // report as a value, (0, 2, 0).
    EXPECT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_EXPERIMENTAL_SYNC, a, {})), kDone);

    EXPECT_EQ(this->selected(), b);
    EXPECT_EQ(this->requests_of(ts::Opcode::NamespaceOpen), opens);
}

TYPED_TEST(NamespaceJobs, ScopedJobPassesOperationFailuresOn) {
    // The server knows no namespace 999.
    auto outcome = this->scoped(QUORVELIN_OPERATION_GET, 999, bytes_of("k"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(triple_of(client_error_result(outcome.error())), kServer);
}

TYPED_TEST(NamespaceJobs, OpenTellsCreatedFromExistingAndCarriesTheDescriptor) {
    const NativeResult created = this->open("n");
    EXPECT_EQ(triple_of(created), kCreated);
    // The second open does not create, and the triple alone tells the two apart: (0, 1, 0) here
    // against (2, 4, 0) above. The descriptor bytes must be identical.
    const NativeResult existing = this->open("n", false);
    EXPECT_EQ(triple_of(existing), kDone);
    EXPECT_EQ(existing.data, created.data);
    auto descriptor = core::decode_namespace_descriptor(created.data);
    ASSERT_TRUE(descriptor);
    // A new namespace starts at revision 1, the number the update and delete tests pass as the
    // expected revision.
    EXPECT_EQ(descriptor->revision, 1u);
    EXPECT_EQ(this->selected(), descriptor->namespace_id);
    // The record holds no part of the request budget, so a caller may keep it without reducing
    // what later requests can reserve.
    EXPECT_TRUE(created.budget_reservations.empty());

    const NativeResult missing = this->open("absent", false);
    EXPECT_EQ(triple_of(missing), kServer);
    EXPECT_EQ(text_of(missing), "server returned NamespaceNotFound: namespace not found");

    // The byte 0xFF never occurs in UTF-8, so the name fails on its content. The refusal has the
    // protocol category, (3, 0, 6), unlike the missing namespace above, which the server reports.
    auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
    OpenNamespaceJob not_utf8{.create_if_missing = true,
                              .name = Bytes(255, 0xFF),
                              .policy = core::NamespacePolicy{},
                              .reply = std::move(reply)};
    const NativeResult refused = this->run(namespace_open_job(this->client_, not_utf8));
    EXPECT_EQ(triple_of(refused), kProtocol);
    EXPECT_EQ(text_of(refused),
              "protocol failed: namespace name is invalid: namespace name is not UTF-8");
    // Still the namespace "n": neither the open of a missing namespace nor the refused name moved
    // the selection.
    EXPECT_EQ(this->selected(), descriptor->namespace_id);
}

TYPED_TEST(NamespaceJobs, PolicyUpdateAtTheRightAndAStaleRevision) {
    const core::NamespaceId id = this->open_id("p");
    const core::NamespacePolicy policy{.default_ttl_milliseconds = 60'000,
                                       .expiration_override = core::OverridePolicy::Disallowed};
    // The update names revision 1 and succeeds, so the returned descriptor carries revision 2 and
    // the policy just sent.
    const NativeResult updated = this->update(id, 1, policy);
    EXPECT_EQ(triple_of(updated), kValue) << text_of(updated);
    EXPECT_EQ(core::decode_namespace_descriptor(updated.data),
              (core::NamespaceDescriptor{id, 2, policy}));
    EXPECT_EQ(this->selected(), id);

    // The same call again is now one revision behind. The server's answer is definite, so the
    // record is a server error and not an ambiguous outcome.
    const NativeResult stale = this->update(id, 1, policy);
    EXPECT_EQ(triple_of(stale), kServer);
    EXPECT_EQ(text_of(stale), "server returned Conflict: namespace revision is 2, not 1");

    // Checked before anything is sent: the ID first.
    EXPECT_EQ(text_of(this->update(0, 0)),
              "protocol failed: namespace ID must be a positive non-zero u64");
    EXPECT_EQ(text_of(this->update(id, 0)), "protocol failed: namespace revision must be positive");
    // The successful update and the stale one. The two calls with a zero argument never reached
    // the server.
    EXPECT_EQ(this->requests_of(ts::Opcode::NamespaceUpdatePolicy), 2u);
}

TYPED_TEST(NamespaceJobs, PolicyUpdateSuccessCannotFollowTheMaximumRevision) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // A well-formed success: status Ok and a descriptor that decodes, at revision 1. It can only
    // be rejected by comparing it with the request that was sent.
    const auto answer = [](core::NamespaceId id) {
        return ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceUpdatePolicy},
                                .status = protocol::response_status_byte(S::Ok),
                                .payload = core::encode_namespace_descriptor({id, 1, {}}).value()};
    };
    const std::string prefix =
        "NAMESPACE_UPDATE_POLICY result is unknown after request "
        "transmission: unexpected NAMESPACE_UPDATE_POLICY response: ";
    this->server_->add_fault(answer(5));
    // A successful update advances the revision by one, and the largest 64-bit value has no
    // successor, so no success can be genuine here. The request was already sent, hence the
    // ambiguous triple, (5, 12, 10), and not a plain protocol error.
    const NativeResult exhausted = this->update(5, kMax);
    EXPECT_EQ(triple_of(exhausted), kAmbiguous);
    EXPECT_EQ(text_of(exhausted),
              prefix + "successful policy update cannot follow the maximum revision");
    // The namespace ID is checked first.
    this->server_->add_fault(answer(6));
    // This answer is wrong twice, in its ID and in following the maximum revision, so the message
    // shows which check runs first.
    EXPECT_EQ(text_of(this->update(5, kMax)),
              prefix + "descriptor namespace ID 6 does not match requested namespace ID 5");
}

TYPED_TEST(NamespaceJobs, OnlyADefiniteDeleteOfTheSelectedNamespaceClearsTheSelection) {
    const core::NamespaceId other = this->open_id("other");
    // Opened last, so this is the selected namespace that the deletes below are measured against.
    const core::NamespaceId full = this->open_id("full");
    ASSERT_EQ(
        triple_of(this->scoped_record(QUORVELIN_OPERATION_SET, full, bytes_of("k"), bytes_of("v"))),
        kCreated);
    const NativeResult not_empty = this->remove(full, 1);
    EXPECT_EQ(triple_of(not_empty), kServer);
    EXPECT_EQ(text_of(not_empty), "server returned NamespaceNotEmpty: namespace holds 1 items");
    EXPECT_EQ(this->selected(), full);

    // Another namespace's delete leaves the selection alone.
    const NativeResult deleted_other = this->remove(other, 1);
    EXPECT_EQ(triple_of(deleted_other), kDone);
    EXPECT_TRUE(deleted_other.data.empty());
    EXPECT_EQ(this->selected(), full);

    // Deleted with a payload: the outcome is unknown, so the selection stays.
    ASSERT_EQ(triple_of(this->scoped_record(QUORVELIN_OPERATION_DELETE, full, bytes_of("k"))),
              kDeleted);
    // A real deletion answer has no payload, so the single extra byte makes this one unexpected.
    // With apply_mutation false the server keeps the namespace, which lets the same remove succeed
    // afterwards.
    this->server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceDelete},
                                              .status = protocol::response_status_byte(S::Deleted),
                                              .payload = Bytes{0},
                                              .apply_mutation = false});
    const NativeResult unknown = this->remove(full, 1);
    EXPECT_EQ(triple_of(unknown), kAmbiguous);
    EXPECT_EQ(this->selected(), full);

    // The same call with the same revision, now answered properly. This is the one definite delete
    // of the selected namespace in the test, and the selection drops to 0.
    EXPECT_EQ(triple_of(this->remove(full, 1)), kDone);
    EXPECT_EQ(this->selected(), 0u);

    // Both arguments are invalid, and the message shows that the ID is checked before the
    // revision, as in the update job.
    EXPECT_EQ(text_of(this->remove(0, 0)),
              "protocol failed: namespace ID must be a positive non-zero u64");
}

}  // namespace
}  // namespace quorvelin::native
