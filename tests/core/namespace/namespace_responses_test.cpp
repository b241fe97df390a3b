// The response checks of the namespace and sync operations, each on its own.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "quorvelin/core/experimental/experimental_sync.hpp"
#include "quorvelin/core/namespace/namespace_admin.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/namespace_open.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;
// The largest u64, used below both as the revision that has no successor and as the top namespace
// ID.
constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();

// Payloads come from the library's own encoder, so these tests exercise the response rules and
// leave the byte layout to the codec. The default policy is the one a descriptor carries when a
// test doesn't care about it.
Bytes descriptor(NamespaceId id, std::uint64_t revision, NamespacePolicy policy = {}) {
    return encode_namespace_descriptor({id, revision, policy}).value();
}

// Hands `payload` to a check with a reservation of its size; the budget must be empty after.
template <class Check>
auto checked(S status, Bytes payload, Check check) {
    auto budget = new_request_budget(1024);
    // The size has to be read here, before the payload is moved into the frame below.
    auto reservation = try_reserve_request_budget(budget, payload.size()).value();
    auto result =
        check(protocol::ResponseFrame{std::move(payload), 1, status}, std::move(reservation));
    // Each call through this helper therefore also tests the release of the reservation, on
    // refusal as much as on success. `result` is still alive at this point, so an outcome that
    // held on to budget would show up as a non-zero count.
    EXPECT_EQ(budget->reserved(), 0u);
    return result;
}

// Comparing against a whole ClientError pins the kind, the operation and the exact message at
// once.
ClientError refused(Operation operation, std::string message) {
    return client_errors::UnexpectedResponse{operation, std::move(message)};
}

TEST(NamespaceResponses, OpenTakesTheDescriptorOfOkOrAnAskedForCreated) {
    const NamespacePolicy policy{.default_ttl_milliseconds = 60000};
    for (const bool create : {false, true}) {
        // Binds `create` so that the three-argument check fits the two-argument call made by
        // `checked`.
        auto open = [create](protocol::ResponseFrame response, RequestBudgetReservation held) {
            return validate_namespace_open_response(create, std::move(response), std::move(held));
        };
        // Ok is accepted for both values of `create`: asking for creation may still find an
        // existing namespace, and the outcome then carries false as its last member.
        EXPECT_EQ(checked(S::Ok, descriptor(7, 3, policy), open),
                  (NamespaceOpenOutcome{{7, 3, policy}, false}));
        auto created = checked(S::Created, descriptor(7, 1), open);
        if (create) {
            EXPECT_EQ(created, (NamespaceOpenOutcome{{7, 1, {}}, true}));
        } else {
            // The payload is a valid descriptor here, so the refusal comes from the status alone.
            EXPECT_EQ(created.error(),
                      refused(Operation::NamespaceOpen, "unexpected status Created"));
        }
        // The status passes, so the empty payload reaches the decoder, which wants at least 16
        // bytes.
        EXPECT_EQ(checked(S::Ok, {}, open).error(),
                  refused(Operation::NamespaceOpen,
                          "invalid namespace descriptor: frame is too short: expected at least 16 "
                          "bytes, got 0"));
    }
}

TEST(NamespaceResponses, PolicyUpdateChecksInOrder) {
    const NamespacePolicy other{.default_ttl_milliseconds = std::nullopt,
                                .expiration_override = OverridePolicy::Allowed,
                                .default_eviction = EvictionDefault::EvictionProtected};
    // The outer call fixes the requested ID and the revision the update was based on; the inner
    // lambda has the shape `checked` expects.
    auto update = [](NamespaceId id, std::uint64_t expected) {
        return [id, expected](protocol::ResponseFrame response, RequestBudgetReservation held) {
            return validate_namespace_update_policy_response(id, expected, std::move(response),
                                                             std::move(held));
        };
    };
    const auto op = Operation::NamespaceUpdatePolicy;
    // The server's policy is taken as it comes, whatever was asked for.
    EXPECT_EQ(checked(S::Ok, descriptor(5, 4, other), update(5, 3)),
              (NamespaceDescriptor{5, 4, other}));
    // MAX - 1 is the last expected revision that can still be followed: its successor is exactly
    // MAX, with no wraparound.
    EXPECT_EQ(checked(S::Ok, descriptor(5, MAX), update(5, MAX - 1)),
              (NamespaceDescriptor{5, MAX, {}}));

    struct Case {
        S status;
        Bytes payload;
        NamespaceId id;
        std::uint64_t expected;
        ClientError error;
    };
    // Rows follow the order of the checks: status, decoding, namespace ID, exhausted revision,
    // successor revision. The row with ID 6 and expected MAX breaks two rules and must report the
    // ID, which proves that check runs first. With expected revision 3 only 4 is accepted, so both
    // an unchanged 3 and a skipped-ahead 5 are refused.
    const Case cases[] = {
        {S::Created, descriptor(5, 4), 5, 3, refused(op, "unexpected status Created")},
        {S::Ok,
         {},
         5,
         3,
         refused(op,
                 "invalid namespace descriptor: frame is too short: expected at least 16 bytes, "
                 "got 0")},
        {S::Ok, descriptor(6, 4), 5, 3,
         refused(op, "descriptor namespace ID 6 does not match requested namespace ID 5")},
        {S::Ok, descriptor(6, 1), 5, MAX,
         refused(op, "descriptor namespace ID 6 does not match requested namespace ID 5")},
        {S::Ok, descriptor(5, 1), 5, MAX, policy_revision_exhausted_error()},
        {S::Ok, descriptor(5, MAX), 5, MAX, policy_revision_exhausted_error()},
        {S::Ok, descriptor(5, 3), 5, 3,
         refused(op, "descriptor revision 3 does not follow expected revision 3")},
        {S::Ok, descriptor(5, 5), 5, 3,
         refused(op, "descriptor revision 5 does not follow expected revision 3")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checked(c.status, c.payload, update(c.id, c.expected)).error(), c.error)
            << fmt_client_error(c.error);
    }
    EXPECT_EQ(fmt_client_error(policy_revision_exhausted_error()),
              "unexpected NAMESPACE_UPDATE_POLICY response: successful policy update cannot "
              "follow the maximum revision");
}

TEST(NamespaceResponses, DeleteAndSyncSucceedOnlyEmpty) {
    EXPECT_TRUE(checked(S::Deleted, {}, validate_namespace_delete_response));
    // `{0}` is a payload of one zero byte, so length decides here and not content.
    EXPECT_EQ(checked(S::Deleted, {0}, validate_namespace_delete_response).error(),
              refused(Operation::NamespaceDelete,
                      "NAMESPACE_DELETE success responses must have an empty payload"));
    // Ok is refused for a delete although it is the success status of a sync below; each check has
    // its own.
    EXPECT_EQ(checked(S::Ok, {}, validate_namespace_delete_response).error(),
              refused(Operation::NamespaceDelete, "unexpected status Ok"));

    EXPECT_TRUE(checked(S::Ok, {}, validate_experimental_sync_response));
    EXPECT_EQ(checked(S::Ok, {'x'}, validate_experimental_sync_response).error(),
              refused(Operation::ExperimentalSync,
                      "EXPERIMENTAL_SYNC success responses must have an empty payload"));
    // The payload is empty as required, which leaves the status as the only reason to refuse.
    EXPECT_EQ(checked(S::Accepted, {}, validate_experimental_sync_response).error(),
              refused(Operation::ExperimentalSync, "unexpected status Accepted"));
}

TEST(NamespaceResponses, NamespaceIdMustBePositive) {
    EXPECT_EQ(
        require_namespace_id(0).error(),
        configuration_error("namespace_id", "must be a positive server-assigned namespace ID"));
    // Together with 0 above, 1 and MAX test both ends of the accepted range.
    EXPECT_TRUE(require_namespace_id(1));
    EXPECT_TRUE(require_namespace_id(MAX));
}

}  // namespace
}  // namespace quorvelin::core
