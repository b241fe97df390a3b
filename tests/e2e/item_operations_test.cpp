// GET, SET and DELETE end to end on every transport and runtime: outcomes, the checks
// before the pipeline, every status the server may answer, deadlines, broken connections
// and the byte budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;

// GetReserved is a GET on the wire. It differs only on the client, where perform calls
// get_with_reservation and expects the result to keep its budget share. OPERATIONS leaves it out,
// so the tests driven by server faults cover three operations, and error_of would treat it as a
// plain GET.
enum class Op { Get, GetReserved, Set, Delete };

// The operations and the opcodes a server fault matches them by.
const std::pair<Op, ts::Opcode> OPERATIONS[] = {
    {Op::Get, ts::Opcode::Get}, {Op::Set, ts::Opcode::Set}, {Op::Delete, ts::Opcode::Delete}};

// One call of an item operation; without `namespace_id` it works in the test's namespace.
struct Call {
    Op op;
    std::string item = "k";
    // Being optional keeps an explicit 0 apart from no ID at all: {Op::Get, "k", 0} sends 0 into
    // the client's check and is refused, while an empty one makes perform use the namespace it was
    // given.
    std::optional<NamespaceId> namespace_id{};
    // Read by a SET alone, and then only when perform is not handed a value that already holds a
    // reservation.
    Bytes value{};
    SetOptions options{};
};

// Stands in for the error of a call that unexpectedly succeeded.
const ClientError ANSWERED = client_errors::Protocol{"the call succeeded"};

template <class T>
std::string rendered(const std::expected<T, ClientError>& result) {
    // A success gives an empty string, so the result can be streamed into an assertion message
    // without first asking whether it holds an error.
    return result ? std::string{} : fmt_client_error(result.error());
}

template <class Flavor>
class ItemOperations : public TestServerCores<Flavor> {
  protected:
    using Base = TestServerCores<Flavor>;
    using Base::run;
    using Base::server_;

    // Creates a namespace in the server's own store, as if another client had opened it.
    NamespaceId create_namespace(std::string_view name, std::uint8_t policy_bits) {
        const ts::Request open{
            ts::Opcode::NamespaceOpen, 0,
            ts::requests::NamespaceOpen{bytes_of(name), true, ts::WirePolicy{policy_bits, {}}}};
        // The outcome of the open is not looked at here; the lookup by name below shows whether
        // the namespace exists.
        server_->store().execute(open);
        const auto created = server_->store().find_namespace(bytes_of(name));
        EXPECT_TRUE(created);
        // EXPECT_TRUE does not end the function, so a missing namespace must not be dereferenced.
        // The 0 returned instead is an ID the client refuses before sending, so tests that go on
        // with it fail with a readable error.
        return created ? created->id : 0;
    }

    // A namespace whose policy lets a SET choose its own expiration and eviction.
    NamespaceId open_namespace() {
        // The "strict" namespace with no policy bits shows why these are needed: there a SET with
        // an expiration mode of its own comes back as PolicyConflict.
        return create_namespace("items", ts::WirePolicy::kExpirationOverrideAllowed |
                                             ts::WirePolicy::kEvictionOverrideAllowed);
    }

    // The error of GET, SET ("v") or DELETE of item "k", which the test makes fail.
    ClientError error_of(const std::shared_ptr<ClientCore>& core, NamespaceId ns, Op op) {
        // The item is "k" in each branch because the broken-connection test looks up that same key
        // in the server's store afterwards.
        const ItemId id = item_id_from_bytes(bytes_of("k")).value();
        if (op == Op::Set) {
            // error_or turns an unexpected success into ANSWERED, a Protocol error. Callers that
            // check for Timeout or AmbiguousOutcome then fail with "the call succeeded" in the
            // message, and no call has to be tested for success first.
            return run(set(core, ns, id, BudgetedValue{bytes_of("v"), nullptr}, SetOptions{}))
                .error_or(ANSWERED);
        }
        if (op == Op::Delete) {
            return run(delete_item(core, ns, id)).error_or(ANSWERED);
        }
        return run(get(core, ns, id)).error_or(ANSWERED);
    }

    // The call's result as text: the outcome, or the error's display.
    std::string perform(const std::shared_ptr<ClientCore>& core, NamespaceId own, Call call,
                        BudgetedValue value = {}) {
        // value_or replaces only an absent ID. An explicit 0 or 999 goes through unchanged, which
        // the refusal rows rely on.
        const NamespaceId ns = call.namespace_id.value_or(own);
        const ItemId id = item_id_from_bytes(bytes_of(call.item)).value();
        switch (call.op) {
            case Op::Get:
            case Op::GetReserved: {
                auto got = run(call.op == Op::Get ? get(core, ns, id)
                                                  : get_with_reservation(core, ns, id));
                // The result has two layers: the outer one holds an error when the call failed,
                // the inner one is empty when the item does not exist. Both must be checked before
                // the value is read, and an empty stored value still counts as found, giving
                // "found " with nothing after it.
                if (!got) {
                    return rendered(got);
                }
                if (!*got) {
                    return "absent";
                }
                const BudgetedValue& found = **got;
                // Only the reserving GET keeps the response's share, exactly the value's size.
                EXPECT_EQ(found.reservation != nullptr, call.op == Op::GetReserved);
                if (found.reservation) {
                    EXPECT_EQ(found.reservation->bytes(), found.bytes.size());
                }
                return "found " + std::string(found.bytes.begin(), found.bytes.end());
            }
            case Op::Set: {
                // A value that arrives with a reservation already carries its bytes, and the
                // caller has moved them out of call.value. Assigning here regardless would replace
                // them with an empty vector and leave the share covering bytes that are gone.
                if (!value.reservation) {
                    value.bytes = std::move(call.value);
                }
                auto stored = run(set(core, ns, id, std::move(value), call.options));
                if (!stored) {
                    return rendered(stored);
                }
                switch (*stored) {
                    case SetOutcome::Created:
                        return "created";
                    case SetOutcome::Replaced:
                        return "replaced";
                    case SetOutcome::NotStored:
                        return "not stored";
                }
                // Reached only if the outcome is none of the three enumerators. The text matches
                // no expected string, so such a value fails the comparison.
                return "?";
            }
            case Op::Delete: {
                auto removed = run(delete_item(core, ns, id));
                if (!removed) {
                    return rendered(removed);
                }
                return *removed == DeleteOutcome::Deleted ? "deleted" : "not found";
            }
        }
        return "?";
    }
};

TYPED_TEST_SUITE(ItemOperations, AllFlavors, FlavorNames);

const SetOptions PLAIN{};
const std::string ITEM_32(32, 'i');

TYPED_TEST(ItemOperations, EveryOutcomeWithItsOptionsReachingTheServer) {
    auto core = this->connected({.request_timeout = 30s});
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    const NamespaceId strict = this->create_namespace("strict", 0);
    struct Case {
        Call call;
        std::string expected;
    };
    // The rows run in order against one store and build on each other: "a" is absent, created with
    // "one", left alone by the IfAbsent SET, replaced by "three", then deleted. Position matters
    // too, because the frame checks at the end index the request log by row.
    const Case cases[] = {
        {{Op::Get, "a"}, "absent"},
        {{Op::Set, "a", {}, bytes_of("one")}, "created"},
        {{Op::Set, "a", {}, bytes_of("two"), {.condition = SetCondition::IfAbsent}}, "not stored"},
        {{Op::Get, "a"}, "found one"},
        {{Op::Set,
          "a",
          {},
          bytes_of("three"),
          {.ttl_milliseconds = 600'000,
           .condition = SetCondition::IfPresent,
           .expiration_mode = ExpirationMode::ExplicitTtl,
           .eviction_mode = EvictionMode::EvictionProtected}},
         "replaced"},
        {{Op::GetReserved, "a"}, "found three"},
        {{Op::Set, "b", {}, bytes_of("x"), {.condition = SetCondition::IfPresent}}, "not stored"},
        {{Op::Delete, "a"}, "deleted"},
        {{Op::Delete, "a"}, "not found"},
        {{Op::GetReserved, "a"}, "absent"},
        // An empty value is a value, and so is an item ID of the largest size.
        {{Op::Set, "", {}, {}}, "created"},
        {{Op::Get, ""}, "found "},
        {{Op::GetReserved, ""}, "found "},
        {{Op::Set,
          ITEM_32,
          {},
          bytes_of("long id"),
          {.expiration_mode = ExpirationMode::NoExpiry, .eviction_mode = EvictionMode::Evictable}},
         "created"},
        {{Op::Get, ITEM_32}, "found long id"},
        // The server's own refusals: a policy that allows no override, an unknown namespace.
        {{Op::Set, "a", strict, bytes_of("v"), {.expiration_mode = ExpirationMode::NoExpiry}},
         "server returned PolicyConflict: namespace policy does not allow an expiration override"},
        {{Op::Get, "a", 999}, "server returned NamespaceNotFound: namespace 999 not found"},
        {{Op::Delete, "a", 999}, "server returned NamespaceNotFound: namespace 999 not found"},
    };
    for (const Case& c : cases) {
        const std::size_t before = this->requests().size();
        EXPECT_EQ(this->perform(core, ns, c.call), c.expected) << c.call.item;
        // One request per row, also for those the server refuses, so neither a retry nor a
        // client-side refusal can pass for the expected text.
        EXPECT_EQ(this->requests().size(), before + 1) << c.expected;
        // The budget is back at zero even after a GetReserved row, because the value holding the
        // share is local to perform and is gone once it returns.
        EXPECT_EQ(core->request_budget()->reserved(), 0u);
    }

    // The options as the server decoded them.
    const auto stored = this->server_->store().find_item(ns, bytes_of(ITEM_32));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->expiration, ts::ExpirationMode::NoExpiry);
    EXPECT_EQ(stored->eviction, ts::EvictionMode::Evictable);
    EXPECT_FALSE(stored->ttl_ms);
    // Item "t" has not been used before, so the IfAbsent condition holds and the SET is stored.
    // The store keeps the options it decoded, which lets the checks below compare them field by
    // field.
    ASSERT_TRUE(this->run(set(core, ns, item_id_from_bytes(bytes_of("t")).value(),
                              BudgetedValue{bytes_of("v"), nullptr},
                              {.ttl_milliseconds = 600'000,
                               .condition = SetCondition::IfAbsent,
                               .expiration_mode = ExpirationMode::ExplicitTtl,
                               .eviction_mode = EvictionMode::EvictionProtected})));
    const auto with_ttl = this->server_->store().find_item(ns, bytes_of("t"));
    ASSERT_TRUE(with_ttl);
    EXPECT_EQ(with_ttl->condition, ts::SetCondition::IfAbsent);
    EXPECT_EQ(with_ttl->expiration, ts::ExpirationMode::ExplicitTtl);
    EXPECT_EQ(with_ttl->eviction, ts::EvictionMode::EvictionProtected);
    EXPECT_EQ(with_ttl->ttl_ms, 600'000u);

    // GET and DELETE frames: opcode, request ID, namespace ID big-endian, item ID length
    // and bytes.
    const auto seen = this->requests();
    // Only the low byte of the request ID and of the namespace ID is filled in, so the frame is
    // right while both stay below 256. For the DELETE at request 7 it is 04, 07, seven zero bytes,
    // the namespace ID, 01, 'a'.
    const auto expected_frame = [&](std::uint8_t opcode, std::uint64_t request_id) {
        Bytes frame{opcode, static_cast<std::uint8_t>(request_id), 0, 0, 0, 0, 0, 0,
                    0,      static_cast<std::uint8_t>(ns)};
        frame.push_back(1);
        frame.push_back('a');
        return frame;
    };
    // Rows 0 and 7 of the table are the first GET and the first DELETE of "a". Request IDs count
    // up from 0 on this connection, so each row's index is also its request ID; a row inserted
    // ahead of them shifts both numbers.
    EXPECT_EQ(seen[0].raw, expected_frame(0x02, 0));
    EXPECT_EQ(seen[7].raw, expected_frame(0x04, 7));
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

TYPED_TEST(ItemOperations, RefusalsBeforeThePipelineReachNothingEvenOnAClosedClient) {
    auto core = this->connected({.request_timeout = 30s});
    ASSERT_TRUE(core);
    const std::string bad_namespace =
        "invalid namespace_id: must be a positive server-assigned namespace ID";
    const std::string zero_ttl = "invalid set.time_to_live_ms: must be greater than zero";
    struct Case {
        Call call;
        std::string expected;
    };
    // The rows also pin the order of the checks. Namespace 0 with a TTL of 0 reports the
    // namespace, so that check comes first. A TTL of 0 in the default mode reports the zero, while
    // a TTL of 5 in the same mode reports the mode, so the zero check comes before the one that
    // matches TTL and mode.
    const Case cases[] = {
        {{Op::Get, "k", 0}, bad_namespace},
        {{Op::GetReserved, "k", 0}, bad_namespace},
        {{Op::Delete, "k", 0}, bad_namespace},
        {{Op::Set, "k", 0, {}, {.ttl_milliseconds = 0}}, bad_namespace},
        {{Op::Set,
          "k",
          7,
          {},
          {.ttl_milliseconds = 0, .expiration_mode = ExpirationMode::ExplicitTtl}},
         zero_ttl},
        {{Op::Set, "k", 7, {}, {.ttl_milliseconds = 0}}, zero_ttl},
        {{Op::Set, "k", 7, {}, {.ttl_milliseconds = 5}},
         "protocol failed: SET TTL is not allowed by this expiration mode"},
        {{Op::Set,
          "k",
          7,
          {},
          {.ttl_milliseconds = 5, .expiration_mode = ExpirationMode::NoExpiry}},
         "protocol failed: SET TTL is not allowed by this expiration mode"},
        {{Op::Set, "k", 7, {}, {.expiration_mode = ExpirationMode::ExplicitTtl}},
         "protocol failed: SET TTL is required by ExplicitTtl"},
        {{Op::Set, "k", 7, Bytes(protocol::MAX_PAYLOAD_LEN + 1, 'v')},
         "protocol failed: value is too large: 67108865 bytes exceeds 67108864"},
    };
    const auto& budget = core->request_budget();
    // The closed pass has to come second, since the same core serves both and is not reopened.
    for (const bool closed : {false, true}) {
        if (closed) {
            core->status().close();
            // A valid SET shows that the client really refuses work now. The invalid rows that
            // follow must still give their own messages, which proves that the arguments are
            // checked before the closed state.
            EXPECT_EQ(this->perform(core, 7, {Op::Set, "k", 7, bytes_of("v")}), "client is closed");
        }
        // Each row is copied because a SET's value is moved out of it below. With a reference to
        // the shared table the second pass could not get the bytes again, and the oversized row
        // would lose its point.
        for (Case c : cases) {
            // A SET's value arrives holding its own share, which a refusal gives back.
            BudgetedValue value;
            if (c.call.op == Op::Set) {
                auto share = try_reserve_request_budget(budget, c.call.value.size());
                ASSERT_TRUE(share);
                value = budgeted_value_new(std::move(c.call.value), std::move(*share));
            }
            EXPECT_EQ(this->perform(core, 7, c.call, std::move(value)), c.expected);
            EXPECT_EQ(budget->reserved(), 0u) << c.expected;
            EXPECT_EQ(core->requests().in_flight(), 0u);
        }
    }
    // Malformed requests are logged as a separate kind, so both must be empty before it can be
    // said that nothing was sent.
    EXPECT_TRUE(this->server_->log().of_kind(ts::EventKind::Request).empty());
    EXPECT_TRUE(this->server_->log().of_kind(ts::EventKind::MalformedRequest).empty());
}

// What each status answers to each operation, when its payload is "why" (or "x" on an
// outcome status): the operation's server errors come back as they are; an outcome status
// with a payload is refused by the operation's check; every other status is unexpected.
// For SET and DELETE everything but a server error may have changed the item, so it is
// ambiguous.
std::string expected_answer(Op op, S status) {
    const std::string name{protocol::fmt_response_status(status)};
    const auto among = [status](std::initializer_list<S> statuses) {
        return std::ranges::find(statuses, status) != statuses.end();
    };
    // SET accepts three server errors that GET and DELETE do not: TooLarge, NoCapacity and
    // PolicyConflict. For the other two operations these fall through to the unexpected statuses,
    // so a DELETE answered with TooLarge is ambiguous while a SET answered with it is a plain
    // server error.
    const bool server_error =
        op == Op::Set
            ? among({S::InvalidRequest, S::TooLarge, S::Overloaded, S::Forbidden, S::InternalError,
                     S::NoCapacity, S::PolicyConflict, S::NamespaceNotFound})
            : among({S::InvalidRequest, S::Overloaded, S::Forbidden, S::InternalError,
                     S::NamespaceNotFound});
    if (server_error) {
        // InternalError is the one status whose error display differs from its protocol name.
        return "server returned " + (status == S::InternalError ? "Internal" : name) + ": why";
    }
    const std::string unexpected = "unexpected status " + name;
    // A GET changes nothing on the server, so a response it cannot accept is reported as it is,
    // without the "result is unknown" wrapping of the mutations.
    if (op == Op::Get) {
        if (status == S::Ok) {
            return "found x";
        }
        return "unexpected GET response: " + (status == S::NotFound
                                                  ? "NotFound response must have an empty payload"
                                                  : unexpected);
    }
    if (op == Op::Set) {
        return "SET result is unknown after request transmission: unexpected SET response: " +
               (among({S::Created, S::Replaced, S::NotStored})
                    ? "SET success responses must have an empty payload"
                    : unexpected);
    }
    return "DELETE result is unknown after request transmission: unexpected DELETE response: " +
           (among({S::Deleted, S::NotFound}) ? "DELETE domain responses must have an empty payload"
                                             : unexpected);
}

TYPED_TEST(ItemOperations, EveryStatusWithItsAmbiguityAndNoRetry) {
    // Three attempts are allowed so that the single request counted below shows a decision not to
    // retry, rather than a limit that was used up.
    auto core = this->connected({.request_timeout = 30s, .max_attempts = 3});
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    std::vector<S> statuses;
    // Walking all 256 byte values finds each status the protocol knows without listing them here.
    // The count of 19 makes a newly added status stop the test until expected_answer covers it;
    // with three operations that is 57 exchanges on one connection.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        if (auto status = protocol::response_status_from_byte(static_cast<std::uint8_t>(byte))) {
            statuses.push_back(*status);
        }
    }
    ASSERT_EQ(statuses.size(), 19u);
    for (const auto& [op, opcode] : OPERATIONS) {
        for (const S status : statuses) {
            // Statuses from 0x80 up get the text that expected_answer looks for in server errors.
            // Those below get "x", which is a value for a GET's Ok and an illegal payload for the
            // outcome statuses.
            const Bytes payload =
                protocol::response_status_byte(status) >= 0x80 ? bytes_of("why") : bytes_of("x");
            this->server_->add_fault(ts::RequestFault{
                .match = {.opcode = opcode},
                .status = protocol::response_status_byte(status),
                .payload = payload,
            });
            const std::size_t before = this->requests().size();
            const std::string expected = expected_answer(op, status);
            EXPECT_EQ(this->perform(core, ns, {op, "k", {}, bytes_of("v")}), expected);
            EXPECT_EQ(this->requests().size(), before + 1) << "not retried: " << expected;
            EXPECT_EQ(core->status().state(), ConnectionState::Connected) << expected;
        }
    }
}

TYPED_TEST(ItemOperations, DeadlineExpiryEndsEachOperationWithinItsTimeout) {
    const NamespaceId ns = this->open_namespace();
    for (const auto& [op, opcode] : OPERATIONS) {
        // Each operation gets a core of its own because the timeout can leave the connection
        // failed. A single attempt keeps a retried GET from hiding the timeout.
        auto core = this->connected({.request_timeout = 300ms, .max_attempts = 1});
        ASSERT_TRUE(core);
        this->server_->add_fault(
            ts::RequestFault{.match = {.opcode = opcode}, .delay_before_header = 5000ms});
        const auto start = std::chrono::steady_clock::now();
        const ClientError error = this->error_of(core, ns, op);
        // The bound lies between the 300 ms timeout and the 5 s delay of the reply: a client that
        // waited for the reply would exceed it, while a slow machine still has more than three
        // seconds to spare.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
        // A mutation whose request went out cannot say whether it took effect.
        const ClientError* timed_out = &error;
        if (op != Op::Get) {
            const auto* ambiguous = error.get_if<client_errors::AmbiguousOutcome>();
            ASSERT_TRUE(ambiguous) << fmt_client_error(error);
            EXPECT_EQ(ambiguous->operation, op == Op::Set ? Operation::Set : Operation::Delete);
            // From here the check applies to the cause inside the ambiguous error, so one
            // expectation on the kind serves GET and the mutations alike.
            timed_out = &ambiguous->cause.get();
        }
        EXPECT_EQ(timed_out->kind(), ClientErrorKind::Timeout) << fmt_client_error(error);
        // TLS over TCP loses the connection with the exchange; QUIC, whose server still
        // acknowledges, loses only the request's stream.
        EXPECT_EQ(core->status().state(),
                  (std::is_same_v<TypeParam, TlsOverTcp> ? ConnectionState::Failed
                                                         : ConnectionState::Connected));
    }
}

TYPED_TEST(ItemOperations, AConnectionBrokenAfterTheWriteRetriesGetButNotTheMutations) {
    auto core = this->connected({.request_timeout = 30s, .max_attempts = 3});
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    // SET has to come before DELETE: the first leaves "k" in the store and the second removes it,
    // which is what the store check expects. The plain SET after the loop then reports "created"
    // rather than "replaced".
    for (const auto opcode : {ts::Opcode::Set, ts::Opcode::Delete}) {
        this->server_->add_fault(
            ts::RequestFault{.match = {.opcode = opcode}, .cut = ts::Cut::CloseAfterRequest});
        const std::size_t before = this->requests().size();
        const ClientError error =
            this->error_of(core, ns, opcode == ts::Opcode::Set ? Op::Set : Op::Delete);
        ASSERT_EQ(error.kind(), ClientErrorKind::AmbiguousOutcome) << fmt_client_error(error);
        EXPECT_EQ(this->requests().size(), before + 1);
        EXPECT_EQ(core->status().state(), ConnectionState::Failed);
        // The server did apply it: that is why the client may not say it failed.
        EXPECT_EQ(this->server_->store().find_item(ns, bytes_of("k")).has_value(),
                  opcode == ts::Opcode::Set);
    }

    // The last DELETE left the core in the Failed state, so this SET also shows that the next call
    // connects again by itself.
    ASSERT_EQ(this->perform(core, ns, {Op::Set, "k", {}, bytes_of("kept")}), "created");
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Get}, .cut = ts::Cut::CloseAfterRequest});
    const std::size_t before = this->requests().size();
    EXPECT_EQ(this->perform(core, ns, {Op::Get, "k"}), "found kept");
    const auto seen = this->requests();
    // Two requests are the broken one and its retry. Their raw bytes are equal, request ID
    // included, but they arrived on different connections.
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].raw, seen[before + 1].raw);
    EXPECT_NE(seen[before].connection, seen[before + 1].connection);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

TYPED_TEST(ItemOperations, ValuesOfEightMebibytesAndOfNoBytesMakeTheRoundTrip) {
    auto core = this->connected({.request_timeout = 30s});
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    Bytes large(8u << 20);
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Multiplying by 31 gives a pattern that repeats every 256 bytes, and i >> 13 shifts it by
        // one every 8 KiB. Byte 0 is 0 and byte 8192 is 1, so neighbouring blocks that were
        // swapped or sent twice do not compare equal.
        large[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    }
    const ItemId big = item_id_from_bytes(bytes_of("big")).value();
    const ItemId none = item_id_from_bytes(bytes_of("none")).value();
    // The braces copy the vector, which is still needed for the comparisons below. A null
    // reservation means the caller brings no share of its own.
    ASSERT_EQ(this->run(set(core, ns, big, BudgetedValue{large, nullptr}, PLAIN)),
              SetOutcome::Created);
    ASSERT_EQ(this->run(set(core, ns, none, BudgetedValue{}, PLAIN)), SetOutcome::Created);
    EXPECT_EQ(this->server_->store().find_item(ns, bytes_of("big"))->value, large);

    auto plain = this->run(get(core, ns, big));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->bytes, large);
    // Checked while the value is still alive: a plain GET hands out bytes that no longer count
    // against the budget.
    EXPECT_EQ(core->request_budget()->reserved(), 0u);

    auto kept = this->run(get_with_reservation(core, ns, big));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->bytes, large);
    EXPECT_EQ(core->request_budget()->reserved(), large.size());
    // Taking the bytes out ends the reservation although the bytes live on, so the budget drops
    // from 8 MiB to zero here.
    const Bytes taken = budgeted_value_into_bytes(std::move(**kept));
    EXPECT_EQ(taken.size(), large.size());
    EXPECT_EQ(core->request_budget()->reserved(), 0u);

    for (const bool reserved : {false, true}) {
        auto empty =
            this->run(reserved ? get_with_reservation(core, ns, none) : get(core, ns, none));
        ASSERT_TRUE(empty && *empty);
        EXPECT_TRUE((*empty)->bytes.empty());
        // A reserving GET of an empty value still returns a reservation object, one of zero bytes,
        // so a null pointer cannot be read as "the value is empty".
        EXPECT_EQ((*empty)->reservation != nullptr, reserved);
    }
}

// Responses of every size around the transports' small-read buffering, back to back on
// one connection: no byte of one response may leak into the next.
TYPED_TEST(ItemOperations, ValuesAroundSmallReadSizesMakeTheRoundTripBackToBack) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    const std::size_t sizes[] = {1, 7, 300, 490, 511, 512, 513, 1000, 17000, 3};
    for (const std::size_t size : sizes) {
        Bytes value(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The pattern starts at a byte that depends on the size, such as 255 for 511 bytes and
            // 0 for 512, so a value mixed with its neighbour's bytes does not match.
            value[i] = static_cast<std::uint8_t>(size + i * 7);
        }
        const ItemId id = item_id_from_bytes(bytes_of(std::to_string(size))).value();
        ASSERT_EQ(this->run(set(core, ns, id, BudgetedValue{value, nullptr}, PLAIN)),
                  SetOutcome::Created);
        auto got = this->run(get(core, ns, id));
        ASSERT_TRUE(got && *got) << size;
        EXPECT_EQ((*got)->bytes, value) << size;
        // A PING after each GET would read any byte the GET left behind as the start of its own
        // response and fail.
        ASSERT_TRUE(this->run(ping(core))) << size;
    }
}

TYPED_TEST(ItemOperations, AGetThatDoesNotFitTheBudgetWaitsForTheHeldValueToBeReleased) {
    constexpr std::uint64_t kBudget = 1u << 20;
    // Two such values need 1200 KiB and the budget is 1024 KiB, so one fits and a second has to
    // wait.
    constexpr std::size_t kValue = 600u << 10;
    auto core = this->connected({.request_timeout = 30s, .budget = kBudget});
    ASSERT_TRUE(core);
    const NamespaceId ns = this->open_namespace();
    const auto& budget = core->request_budget();
    const ItemId id = item_id_from_bytes(bytes_of("big")).value();

    // A SET's frame takes its value's share over rather than counting the bytes again:
    // both together would not fit.
    auto share = try_reserve_request_budget(budget, kValue);
    ASSERT_TRUE(share);
    ASSERT_EQ(this->run(set(core, ns, id, budgeted_value_new(Bytes(kValue, 'v'), std::move(*share)),
                            PLAIN)),
              SetOutcome::Created);
    EXPECT_EQ(budget->reserved(), 0u);

    auto held = this->run(get_with_reservation(core, ns, id));
    ASSERT_TRUE(held && *held);
    ASSERT_EQ(budget->reserved(), kValue);

    // Another holder of the same share keeps it alive; the last one lets go on another
    // thread once the second GET waits for room.
    BudgetedValue copy{{}, (*held)->reservation};
    // This drops the value's bytes and one of the two references to the share. The budget stays
    // charged because the copy still holds the other.
    held->reset();
    EXPECT_EQ(budget->reserved(), kValue);
    std::atomic<bool> saw_waiter{false};
    // The copy is moved into the thread so that the test itself keeps no reference. Were one left
    // here, the second GET would find no room until its request timed out.
    std::thread releaser([&budget, &saw_waiter, last = std::move(copy)]() mutable {
        // Giving up after 20 s stays below the 30 s request timeout: if no waiter appears the
        // share is released anyway, and the test fails on saw_waiter instead of on a timeout.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (budget->waiter_count() == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        // Recorded before the share is let go, because the waiter may be gone as soon as there is
        // room.
        saw_waiter = budget->waiter_count() > 0;
        last = BudgetedValue{};
    });
    auto second = this->run(get(core, ns, id));
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the process.
    releaser.join();
    EXPECT_TRUE(saw_waiter);
    ASSERT_TRUE(second && *second) << rendered(second);
    EXPECT_EQ((*second)->bytes.size(), kValue);
    EXPECT_EQ(budget->reserved(), 0u);
    EXPECT_EQ(budget->waiter_count(), 0u);
}

}  // namespace
}  // namespace quorvelin::core
