// The namespace calls of the C interface end to end, through a worker on each of its two
// transports (QUIC and TLS over TCP, both on the readiness runtime): the
// refusals on the caller's thread in their order, open / update / delete against the test
// server, and the descriptor decode of every malformed form.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/testserver/request.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;
using Bytes = std::vector<std::uint8_t>;

// The exports put this prefix before each policy reason, so the table below holds the bare
// reasons.
std::string invalid_policy(std::string_view reason) {
    return "namespace policy is invalid: " + std::string(reason);
}

// One pair of policy byte and TTL that must be refused, with the reason expected for it. Where a
// pair breaks several rules, the reason is that of the rule checked first.
struct PolicyCase {
    std::uint8_t flags;
    std::uint64_t ttl_ms;
    std::string_view reason;
};

// Reserved bits are refused whatever the other bits say.
const PolicyCase kRefusedPolicies[] = {
    {0x01, 0, "fixed namespace TTL is missing"},
    {0x00, 5, "namespace default TTL requires fixed TTL mode"},
    {0x1C, 5, "namespace default TTL requires fixed TTL mode"},
    {0x02, 0, "namespace default expiration is reserved"},
    {0x03, 9, "namespace default expiration is reserved"},
    {0x20, 0, "namespace policy contains reserved bits"},
    {0x21, 0, "namespace policy contains reserved bits"},
    {0xFF, 7, "namespace policy contains reserved bits"},
};

// Needs a non-null result. When the decode fails, the expectation prints the result's own text and
// the caller gets a zeroed descriptor, whose namespace ID of 0 no valid descriptor has.
QuorvelinNativeNamespaceDescriptor decoded(const Result& result) {
    QuorvelinNativeNamespaceDescriptor out{};
    EXPECT_EQ(quorvelin_client_namespace_descriptor_decode(result->data.data(), result->data.size(),
                                                           &out),
              0u)
        << data_text(result.get());
    return out;
}

TEST(NamespaceCalls, ANullClientIsRefusedFirst) {
    const std::uint8_t name[] = {'n'};
    // The first open also has a NULL name of 9 bytes and a bad policy, and the update has a bad
    // policy, while the second open is wrong in its client alone. The same message for each shows
    // that the client is checked before the other arguments.
    const Result results[] = {
        Result(quorvelin_client_namespace_open(nullptr, nullptr, 9, 0, 0xFF, 0)),
        Result(quorvelin_client_namespace_open(nullptr, name, 1, 1, 0, 0)),
        Result(quorvelin_client_namespace_update_policy(nullptr, 0, 0, 0xFF, 0)),
        Result(quorvelin_client_namespace_delete(nullptr, 0, 0)),
    };
    for (const Result& result : results) {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(triple_of(result), kInvalidArgument);
        EXPECT_EQ(data_text(result.get()), "client pointer must not be null");
    }
}

using NamespaceCallRefusals = NativeServerTest;

// Refusals reach neither the worker nor the server; one transport shows it.
TEST_F(NamespaceCallRefusals, ArgumentsAreCheckedInOrderOnTheCallersThread) {
    Client client = connect(NativeTransport::Quic);
    ASSERT_NE(client, nullptr);
    // One octet past the limit. The length argument decides how much of it counts, so the same
    // buffer serves as a valid one-byte name further down.
    const Bytes long_name(256, 'n');
    // Checks that the refusal is an invalid argument and returns only its text, so each line below
    // states which of several wrong arguments was reported.
    const auto open = [&](const std::uint8_t* name, std::size_t length, std::uint8_t create,
                          std::uint8_t flags, std::uint64_t ttl) {
        Result result(
            quorvelin_client_namespace_open(client.get(), name, length, create, flags, ttl));
        EXPECT_EQ(triple_of(result), kInvalidArgument);
        return data_text(result.get());
    };
    // The name before the policy; a NULL name before its length.
    EXPECT_EQ(open(nullptr, 300, 1, 0xFF, 0), "namespace name pointer is null for 300 bytes");
    // The name is too long and the policy is also wrong, for flags of 4 come without
    // create_if_missing. The name is reported; the next line shortens it to one byte and the same
    // flags are then what is refused.
    EXPECT_EQ(open(long_name.data(), 256, 0, 4, 0), "namespace name exceeds 255 octets");
    EXPECT_EQ(open(long_name.data(), 1, 0, 4, 0), "namespace policy requires create_if_missing");
    // A NULL name of length 0 passes as an empty name, so the check moves on to the policy. A TTL
    // alone, with flags of 0, already counts as a policy.
    EXPECT_EQ(open(nullptr, 0, 0, 0, 1), "namespace policy requires create_if_missing");
    // Both calls must refuse a pair with the same text. The order of the rules shows in pairs that
    // break more than one: 0x21 with TTL 0 lacks its fixed TTL too, but the reserved bit 0x20 is
    // reported; 0x03 with TTL 9 has a TTL and still fails on its expiration bits.
    for (const PolicyCase& refused : kRefusedPolicies) {
        EXPECT_EQ(open(long_name.data(), 1, 1, refused.flags, refused.ttl_ms),
                  invalid_policy(refused.reason))
            << int{refused.flags};
        Result update(quorvelin_client_namespace_update_policy(client.get(), 1, 1, refused.flags,
                                                               refused.ttl_ms));
        EXPECT_EQ(triple_of(update), kInvalidArgument);
        EXPECT_EQ(data_text(update.get()), invalid_policy(refused.reason)) << int{refused.flags};
    }
    // The log goes back to the connect, so this also shows that connecting sends no request by
    // itself, not even a namespace open.
    EXPECT_TRUE(server_->log().of_kind(ts::EventKind::Request).empty());
}

using NamespaceCalls = NativeTransportTest;

TEST_P(NamespaceCalls, OpenCreatesFindsOrIsRefused) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const Bytes name{'t'};
    // Fixed TTL with every override and eviction bit.
    Result created(quorvelin_client_namespace_open(client.get(), name.data(), 1, 7, 0x1D, 90'000));
    // The create argument was 7, so a non-zero value other than 1 also means create. The policy
    // 0x1D is 0x01 fixed TTL + 0x04 expiration override + 0x08 default eviction + 0x10 eviction
    // override, and the fields below read those bits back one by one.
    EXPECT_EQ(triple_of(created), kCreated) << data_text(created.get());
    const QuorvelinNativeNamespaceDescriptor descriptor = decoded(created);
    EXPECT_NE(descriptor.namespace_id, 0u);
    EXPECT_EQ(descriptor.revision, 1u);
    EXPECT_EQ(descriptor.default_ttl_milliseconds, 90'000u);
    EXPECT_EQ(descriptor.default_expiration, 1u);
    EXPECT_EQ(descriptor.expiration_override, 1u);
    EXPECT_EQ(descriptor.default_eviction, 1u);
    EXPECT_EQ(descriptor.eviction_override, 1u);
    // 17 bytes and the TTL's vu128.
    EXPECT_EQ(created->data.size(), 17u + 3u);

    // Opening a namespace that exists answers done instead of created, and the equal bytes show
    // that the stored policy comes back, not the zeros passed in this call.
    Result existing(quorvelin_client_namespace_open(client.get(), name.data(), 1, 0, 0, 0));
    EXPECT_EQ(triple_of(existing), kDone);
    EXPECT_EQ(existing->data, created->data);

    // The pointer is that of 't' but the length is 0, so the name asked for is the empty one. The
    // export lets it through and the server is the one to say that no such namespace exists.
    Result missing(quorvelin_client_namespace_open(client.get(), name.data(), 0, 0, 0, 0));
    EXPECT_EQ(triple_of(missing), kServer);
    EXPECT_EQ(data_text(missing.get()), "server returned NamespaceNotFound: namespace not found");

    // The longest name allowed. Its policy 0x08 sets the default eviction alone; with no fixed TTL
    // the descriptor ends at the policy byte, hence 17 bytes and a TTL that decodes as 0.
    const Bytes longest(255, 'x');
    Result longest_name(
        quorvelin_client_namespace_open(client.get(), longest.data(), 255, 1, 0x08, 0));
    EXPECT_EQ(triple_of(longest_name), kCreated);
    const QuorvelinNativeNamespaceDescriptor plain = decoded(longest_name);
    EXPECT_EQ(longest_name->data.size(), 17u);
    EXPECT_EQ(plain.default_ttl_milliseconds, 0u);
    EXPECT_EQ(plain.default_expiration, 0u);
    EXPECT_EQ(plain.expiration_override, 0u);
    EXPECT_EQ(plain.default_eviction, 1u);
    EXPECT_EQ(plain.eviction_override, 0u);

    // UTF-8 is the request's rule, not the export's.
    const Bytes not_utf8(255, 0xFF);
    Result refused(quorvelin_client_namespace_open(client.get(), not_utf8.data(), 255, 1, 0, 0));
    // A protocol failure and not an invalid argument: 255 bytes are within the export's length
    // limit, and the text is rejected further on, when the request is made.
    EXPECT_EQ(triple_of(refused), kProtocol);
    EXPECT_EQ(data_text(refused.get()),
              "protocol failed: namespace name is invalid: namespace name is not UTF-8");
}

TEST_P(NamespaceCalls, UpdateAtTheRightAndAStaleRevision) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const Bytes name{'u'};
    Result created(quorvelin_client_namespace_open(client.get(), name.data(), 1, 1, 0, 0));
    const std::uint64_t id = decoded(created).namespace_id;

    Result updated(quorvelin_client_namespace_update_policy(client.get(), id, 1, 0x05, 1'000));
    // The update names revision 1, the one a new namespace has. It answers with a value, the new
    // descriptor, whose revision is now 2. The policy 0x05 is 0x01 fixed TTL + 0x04 expiration
    // override, so the eviction override stays 0.
    EXPECT_EQ(triple_of(updated), kValue) << data_text(updated.get());
    const QuorvelinNativeNamespaceDescriptor descriptor = decoded(updated);
    EXPECT_EQ(descriptor.namespace_id, id);
    EXPECT_EQ(descriptor.revision, 2u);
    EXPECT_EQ(descriptor.default_ttl_milliseconds, 1'000u);
    EXPECT_EQ(descriptor.expiration_override, 1u);
    EXPECT_EQ(descriptor.eviction_override, 0u);

    // Revision 1 was used up by the update above, so the same number now conflicts. A caller must
    // pass the revision from the latest descriptor it has.
    Result stale(quorvelin_client_namespace_update_policy(client.get(), id, 1, 0, 0));
    EXPECT_EQ(triple_of(stale), kServer);
    EXPECT_EQ(data_text(stale.get()), "server returned Conflict: namespace revision is 2, not 1");

    // The export leaves the numbers to the worker.
    Result zero(quorvelin_client_namespace_update_policy(client.get(), 0, 0, 0, 0));
    // The policy of 0 is valid, so the export has nothing to refuse, and the zero ID comes back as
    // a protocol failure instead of an invalid argument.
    EXPECT_EQ(triple_of(zero), kProtocol);
    EXPECT_EQ(data_text(zero.get()),
              "protocol failed: namespace ID must be a positive non-zero u64");
}

TEST_P(NamespaceCalls, DeleteOfAnEmptyAndANonEmptyNamespace) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const Bytes full_name{'f'};
    const Bytes empty_name{'e'};
    Result full(quorvelin_client_namespace_open(client.get(), full_name.data(), 1, 1, 0, 0));
    Result empty(quorvelin_client_namespace_open(client.get(), empty_name.data(), 1, 1, 0, 0));
    const std::uint64_t full_id = decoded(full).namespace_id;
    const std::uint64_t empty_id = decoded(empty).namespace_id;
    // The item is put straight into the server's store, so the client has neither sent it nor
    // heard of it when it asks for the delete.
    server_->store().execute(ts::Request{
        ts::Opcode::Set, 0,
        ts::requests::Set{full_id, Bytes{'k'}, Bytes{'v'}, ts::SetCondition::Any,
                          ts::ExpirationMode::Inherit, ts::EvictionMode::Inherit, std::nullopt}});

    // Revision 1 is correct for both namespaces, so what they hold is the only thing that can make
    // the two deletes end differently.
    Result not_empty(quorvelin_client_namespace_delete(client.get(), full_id, 1));
    EXPECT_EQ(triple_of(not_empty), kServer);
    EXPECT_EQ(data_text(not_empty.get()),
              "server returned NamespaceNotEmpty: namespace holds 1 items");

    Result deleted(quorvelin_client_namespace_delete(client.get(), empty_id, 1));
    EXPECT_EQ(triple_of(deleted), kDone);
    EXPECT_TRUE(deleted->data.empty());
    // The store itself is asked, because the answers alone do not show that the refused delete
    // left its namespace in place.
    EXPECT_FALSE(server_->store().find_namespace(empty_name));
    EXPECT_TRUE(server_->store().find_namespace(full_name));

    // Both the ID and the revision are zero, and the ID is the one reported.
    Result zero(quorvelin_client_namespace_delete(client.get(), 0, 0));
    EXPECT_EQ(triple_of(zero), kProtocol);
    EXPECT_EQ(data_text(zero.get()),
              "protocol failed: namespace ID must be a positive non-zero u64");
}

// Scoped calls name their namespace; raw calls use the selection, which only a definite
// delete of the selected namespace clears.
TEST_P(NamespaceCalls, ScopedCallsSideBySideAndTheSelectionThroughDeletes) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    QuorvelinNativeClient* c = client.get();
    // Opening also selects the namespace for later raw calls, so the order of the calls to this
    // lambda matters. It expects a creation, so each name can be used once.
    const auto open = [&](std::string_view name) {
        Result opened(quorvelin_client_namespace_open(
            c, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), 1, 0, 0));
        EXPECT_EQ(triple_of(opened), kCreated);
        return decoded(opened).namespace_id;
    };
    // Passes the namespace ID with the call. The value is left empty for GET and DELETE.
    const auto scoped = [&](std::uint32_t operation, std::uint64_t namespace_id,
                            std::string_view item, std::string_view value = {}) {
        return Result(quorvelin_client_execute_scoped(
            c, operation, namespace_id, reinterpret_cast<const std::uint8_t*>(item.data()),
            item.size(), reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), 0, 0));
    };
    // The same call without a namespace ID: the answer depends on what is selected in the client
    // at that moment.
    const auto raw = [&](std::uint32_t operation, std::string_view item,
                         std::string_view value = {}) {
        return Result(quorvelin_client_execute_raw(
            c, operation, reinterpret_cast<const std::uint8_t*>(item.data()), item.size(),
            reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), 0, 0, 0));
    };
    const std::uint64_t x = open("x");
    const std::uint64_t y = open("y");  // now selected

    // The same key gets a different value in each namespace, so the text a later GET returns tells
    // which namespace answered it.
    EXPECT_EQ(triple_of(scoped(QUORVELIN_OPERATION_SET, x, "k", "in x")), (Triple{2, 4, 0}));
    EXPECT_EQ(triple_of(scoped(QUORVELIN_OPERATION_SET, y, "k", "in y")), (Triple{2, 4, 0}));
    EXPECT_EQ(data_text(scoped(QUORVELIN_OPERATION_GET, x, "k").get()), "in x");
    EXPECT_EQ(data_text(scoped(QUORVELIN_OPERATION_GET, y, "k").get()), "in y");
    EXPECT_EQ(data_text(raw(QUORVELIN_OPERATION_GET, "k").get()), "in y");

    // Deleting another namespace leaves the selection.
    EXPECT_EQ(triple_of(scoped(QUORVELIN_OPERATION_DELETE, x, "k")), (Triple{2, 6, 0}));
    // The item had to be deleted first, since the server refuses to delete a namespace that holds
    // any. Storing and deleting items does not move the revision, so 1 is still right.
    EXPECT_EQ(triple_of(Result(quorvelin_client_namespace_delete(c, x, 1))), kDone);
    EXPECT_EQ(data_text(raw(QUORVELIN_OPERATION_GET, "k").get()), "in y");

    // An unknown outcome leaves it too.
    EXPECT_EQ(triple_of(scoped(QUORVELIN_OPERATION_DELETE, y, "k")), (Triple{2, 6, 0}));
    // The server reports the namespace as deleted but adds a payload byte, where a proper delete
    // answer is empty, and the client calls the outcome unknown. With apply_mutation off the
    // namespace survives in the store, so the raw SET that follows has somewhere to land.
    server_->add_fault(ts::RequestFault{
        .match = {.opcode = ts::Opcode::NamespaceDelete},
        .status = protocol::response_status_byte(protocol::ResponseStatus::Deleted),
        .payload = Bytes{0},
        .apply_mutation = false});
    EXPECT_EQ(triple_of(Result(quorvelin_client_namespace_delete(c, y, 1))), (Triple{5, 12, 10}));
    EXPECT_EQ(triple_of(raw(QUORVELIN_OPERATION_SET, "k2", "still y")), (Triple{2, 4, 0}));
    // The answer to the raw SET does not say where the item went, so the store is asked for it
    // under y's ID.
    EXPECT_TRUE(server_->store().find_item(y, Bytes{'k', '2'}));

    // A definite delete clears it: the next raw call opens the configured namespace.
    EXPECT_EQ(triple_of(scoped(QUORVELIN_OPERATION_DELETE, y, "k2")), (Triple{2, 6, 0}));
    // The fault was spent on the first delete of y, so this one reaches the store. It needs y
    // empty, which is why both k and k2 have been deleted by now.
    EXPECT_EQ(triple_of(Result(quorvelin_client_namespace_delete(c, y, 1))), kDone);
    const auto opens = [&] {
        std::size_t count = 0;
        for (const auto& event : server_->log().of_kind(ts::EventKind::Request))
            count += event.opcode == ts::Opcode::NamespaceOpen ? 1 : 0;
        return count;
    };
    // Counted as a difference, because the opens of x and y are in the log too.
    const std::size_t before = opens();
    // Not found is the right answer: the call goes to the configured namespace, where k was not
    // stored. The extra open in the next line is what shows that the selection was gone.
    EXPECT_EQ(triple_of(raw(QUORVELIN_OPERATION_GET, "k")), (Triple{1, 3, 0}));
    EXPECT_EQ(opens(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, NamespaceCalls, kNativeTransports, NativeTransportName());

// be64 ID, be64 revision, the policy byte, then the TTL's vu128 with fixed TTL.
Bytes descriptor(std::uint64_t id, std::uint64_t revision, std::uint8_t policy,
                 const Bytes& ttl = {}) {
    Bytes out;
    // The shift runs from 56 down to 0, so the highest byte goes first: 0x0102030405060708 gives
    // 01, 02 and so on to 08. Nothing is validated here, which lets the tests below build
    // malformed descriptors with the same helper.
    for (const std::uint64_t word : {id, revision})
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(word >> shift));
    out.push_back(policy);
    out.insert(out.end(), ttl.begin(), ttl.end());
    return out;
}

// Takes its argument by value, so the descriptor passed in keeps its length.
Bytes with_trailing_byte(Bytes bytes) {
    bytes.push_back(0);
    return bytes;
}

TEST(NamespaceDescriptorDecode, ReadsEveryFieldOfAValidDescriptor) {
    QuorvelinNativeNamespaceDescriptor out{};
    // 300 as a vu128: 10xxxxxx with the low 6 bits, then the rest shifted by 6.
    const Bytes fixed = descriptor(0x0102030405060708, 9, 0x1D, {0x80 | (300 & 0x3F), 300 >> 6});
    // 300 & 0x3F is 44 and 300 >> 6 is 4, so the TTL bytes are 0xAC and 0x04, and 4 * 64 + 44 =
    // 300. The ID has eight different bytes, so a wrong byte order would show.
    ASSERT_EQ(quorvelin_client_namespace_descriptor_decode(fixed.data(), fixed.size(), &out), 0u);
    EXPECT_EQ(out.namespace_id, 0x0102030405060708u);
    EXPECT_EQ(out.revision, 9u);
    EXPECT_EQ(out.default_ttl_milliseconds, 300u);
    EXPECT_EQ(out.default_expiration, 1u);
    EXPECT_EQ(out.expiration_override, 1u);
    EXPECT_EQ(out.default_eviction, 1u);
    EXPECT_EQ(out.eviction_override, 1u);

    const Bytes plain = descriptor(1, 1, 0x10);
    // Decoded into the same struct, which still holds the values of the first descriptor. The
    // zeros below therefore show that the decoder writes the fields that are off, the absent TTL
    // included.
    ASSERT_EQ(quorvelin_client_namespace_descriptor_decode(plain.data(), plain.size(), &out), 0u);
    EXPECT_EQ(out.default_ttl_milliseconds, 0u);
    EXPECT_EQ(out.default_expiration, 0u);
    EXPECT_EQ(out.expiration_override, 0u);
    EXPECT_EQ(out.default_eviction, 0u);
    EXPECT_EQ(out.eviction_override, 1u);
}

TEST(NamespaceDescriptorDecode, EveryMalformedFormFailsAndLeavesOutUntouched) {
    // Each row is meant to break one rule. The short rows are filled with 1 so that their words
    // are not zero and only the length is wrong. 0xC1 announces a three-byte vu128 of which two
    // bytes are there, and {0x85, 0} spells 5 in two bytes although it fits in one. Reserved
    // expiration 3 carries a TTL, so a missing one is not what fails it.
    const struct {
        std::string_view name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"no revision", Bytes(8, 1)},
        {"no policy byte", Bytes(16, 1)},
        {"zero namespace ID", descriptor(0, 1, 0)},
        {"zero revision", descriptor(1, 0, 0)},
        {"reserved bit", descriptor(1, 1, 0x20)},
        {"reserved expiration 2", descriptor(1, 1, 0x02)},
        {"reserved expiration 3", descriptor(1, 1, 0x03, {5})},
        {"fixed TTL missing", descriptor(1, 1, 0x01)},
        {"fixed TTL zero", descriptor(1, 1, 0x01, {0})},
        {"fixed TTL cut short", descriptor(1, 1, 0x01, {0xC1, 0x00})},
        {"fixed TTL not canonical", descriptor(1, 1, 0x01, {0x80 | 5, 0})},
        {"no expiry with a trailing byte", with_trailing_byte(descriptor(1, 1, 0))},
        {"fixed TTL with a trailing byte", with_trailing_byte(descriptor(1, 1, 0x01, {5}))},
    };
    // As large as the struct and filled with a pattern, so that comparing memory also covers
    // padding and catches a write to any field before the failure was noticed.
    std::array<std::uint8_t, sizeof(QuorvelinNativeNamespaceDescriptor)> untouched{};
    untouched.fill(0xAB);
    for (const auto& malformed : cases) {
        QuorvelinNativeNamespaceDescriptor out;
        std::memcpy(&out, untouched.data(), sizeof out);
        EXPECT_EQ(quorvelin_client_namespace_descriptor_decode(malformed.bytes.data(),
                                                               malformed.bytes.size(), &out),
                  1u)
            << malformed.name;
        EXPECT_EQ(std::memcmp(&out, untouched.data(), sizeof out), 0) << malformed.name;
    }
    // Pointer refusals.
    const Bytes valid = descriptor(1, 1, 0);
    QuorvelinNativeNamespaceDescriptor out;
    std::memset(&out, 0xAB, sizeof out);
    // With no place to write to, even a valid descriptor is a failure and not a mere check of the
    // bytes.
    EXPECT_EQ(quorvelin_client_namespace_descriptor_decode(valid.data(), valid.size(), nullptr),
              1u);
    EXPECT_EQ(quorvelin_client_namespace_descriptor_decode(nullptr, valid.size(), &out), 1u);
    EXPECT_EQ(quorvelin_client_namespace_descriptor_decode(nullptr, 0, &out), 1u);
    // Read once after the pointer refusals: the ID still has the fill pattern, so the two calls
    // that were given this struct did not write an ID to it.
    EXPECT_EQ(out.namespace_id, 0xABABABABABABABABu);
}

}  // namespace
}  // namespace quorvelin::native::test
