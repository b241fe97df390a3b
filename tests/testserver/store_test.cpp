/*
 * Drives the Store directly with typed requests and checks the status, the payload and, through
 * find_item and find_namespace, the state left behind. Each test builds its own Store, so
 * namespace IDs and revisions start afresh. Within a test the order of calls matters, since most
 * expectations rest on what earlier requests stored or were refused. No sockets or frames are
 * involved.
 */
#include "quorvelin/testserver/store.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvelin::testserver {
namespace {

using B = Bytes;

// The opcode is the variant index plus one, so reordering the alternatives of RequestBody would
// change the opcodes sent here. The index is read before the body is moved, as braced initialisers
// run left to right.
Request req(RequestBody body) {
    return Request{static_cast<Opcode>(body.index() + 1), 1, std::move(body)};
}

B text(std::string_view s) {
    return B(s.begin(), s.end());
}

// The parameters put ttl before eviction, while the aggregate takes eviction first and ttl last.
requests::Set set(std::uint64_t ns, B item, B value, SetCondition condition = SetCondition::Any,
                  ExpirationMode expiration = ExpirationMode::Inherit,
                  std::optional<std::uint64_t> ttl = std::nullopt,
                  EvictionMode eviction = EvictionMode::Inherit) {
    return requests::Set{ns, std::move(item), std::move(value), condition, expiration, eviction,
                         ttl};
}

// An open namespace with the client's default policy (both overrides allowed).
std::uint64_t open_default(Store& store, std::string_view name) {
    const auto reply = store.execute(
        req(requests::NamespaceOpen{text(name), true, WirePolicy{0x14, std::nullopt}}));
    // 0x02 means created, so the name must be new to this store; opening an existing one answers
    // 0x00. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(reply.status, 0x02);
    return store.find_namespace(text(name))->id;
}

TEST(Store, PingAnswersPong) {
    EXPECT_EQ(Store().execute(req(requests::Ping{})), (Reply{0x00, text("PONG")}));
}

TEST(Store, ItemOperationsFollowTheirConditions) {
    Store store;
    const auto ns = open_default(store, "items");
    const B key = text("k");
    EXPECT_EQ(store.execute(req(requests::Get{ns, key})), (Reply{0x01, {}}));
    // A failed condition must write nothing: the IfAbsent set that follows can answer 0x02
    // (created) only if this one left the key absent.
    EXPECT_EQ(store.execute(req(set(ns, key, text("v1"), SetCondition::IfPresent))).status, 0x05);
    EXPECT_EQ(store.execute(req(set(ns, key, text("v1"), SetCondition::IfAbsent))).status, 0x02);
    EXPECT_EQ(store.execute(req(set(ns, key, text("v2"), SetCondition::IfAbsent))).status, 0x05);
    EXPECT_EQ(store.execute(req(requests::Get{ns, key})), (Reply{0x00, text("v1")}));
    // Replacing an item answers 0x03, where creating one answers 0x02.
    EXPECT_EQ(store.execute(req(set(ns, key, text("v3"), SetCondition::IfPresent))).status, 0x03);
    EXPECT_EQ(store.execute(req(set(ns, key, {}, SetCondition::Any))).status, 0x03);
    // An empty value is a found value, not an absent one.
    EXPECT_EQ(store.execute(req(requests::Get{ns, key})), (Reply{0x00, {}}));
    // The first delete removes the item and answers 0x04; the second finds nothing and answers
    // 0x01, the same status as a Get on a missing key.
    EXPECT_EQ(store.execute(req(requests::Delete{ns, key})).status, 0x04);
    EXPECT_EQ(store.execute(req(requests::Delete{ns, key})).status, 0x01);
    EXPECT_EQ(store.execute(req(requests::Get{ns, key})).status, 0x01);
}

TEST(Store, RecordsModesAndExpiresItems) {
    Store store;
    const auto ns = open_default(store, "ttl");
    ASSERT_EQ(
        store
            .execute(req(set(ns, text("short"), text("x"), SetCondition::Any,
                             ExpirationMode::ExplicitTtl, 1, EvictionMode::EvictionProtected)))
            .status,
        0x02);
    const auto item = store.find_item(ns, text("short"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ttl_ms, 1u);
    EXPECT_EQ(item->eviction, EvictionMode::EvictionProtected);
    // Ten milliseconds outlast the 1 ms TTL, so the Get must treat the item as absent although
    // nothing deleted it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(store.execute(req(requests::Get{ns, text("short")})).status, 0x01);
    // A namespace with a fixed default TTL passes it to items that inherit.
    const auto reply =
        store.execute(req(requests::NamespaceOpen{text("fixed"), true, WirePolicy{0x15, 60000}}));
    const auto fixed = store.find_namespace(text("fixed"))->id;
    ASSERT_EQ(reply.status, 0x02);
    store.execute(req(set(fixed, text("k"), text("v"))));
    // Only the presence of an expiry is checked, since its exact time depends on when the set ran.
    EXPECT_TRUE(store.find_item(fixed, text("k"))->expires_at.has_value());
}

TEST(Store, OverridesNeedThePolicyToAllowThem) {
    Store store;
    ASSERT_EQ(store
                  .execute(req(requests::NamespaceOpen{text("strict"), true,
                                                       WirePolicy{0x00, std::nullopt}}))
                  .status,
              0x02);
    const auto ns = store.find_namespace(text("strict"))->id;
    // Policy 0x00 allows neither override, so an explicit expiration mode and an explicit eviction
    // mode are each refused with 0x88.
    EXPECT_EQ(store
                  .execute(req(
                      set(ns, text("k"), text("v"), SetCondition::Any, ExpirationMode::NoExpiry)))
                  .status,
              0x88);
    EXPECT_EQ(store
                  .execute(req(set(ns, text("k"), text("v"), SetCondition::Any,
                                   ExpirationMode::Inherit, std::nullopt, EvictionMode::Evictable)))
                  .status,
              0x88);
    // Inheriting both modes overrides nothing and is accepted. The status 0x02 rather than 0x03
    // also shows that the refused sets stored no item.
    EXPECT_EQ(store.execute(req(set(ns, text("k"), text("v")))).status, 0x02);
}

TEST(Store, NamespacesOpenWithTheirDescriptors) {
    Store store(StoreOptions{.first_namespace_id = 7, .stats_report = "{}"});
    // Unknown name without create_if_missing.
    EXPECT_EQ(store.execute(req(requests::NamespaceOpen{text("a"), false, std::nullopt})).status,
              0x8A);
    // Created with a fixed TTL: ID 7, revision 1, policy byte and TTL as vu128.
    const B created = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0x15, 0xC0, 0x53, 0x07};
    EXPECT_EQ(store.execute(req(requests::NamespaceOpen{text("a"), true, WirePolicy{0x15, 60000}})),
              (Reply{0x02, created}));
    // Opening again answers Ok with the stored descriptor, whatever policy is sent.
    EXPECT_EQ(store.execute(
                  req(requests::NamespaceOpen{text("a"), true, WirePolicy{0x00, std::nullopt}})),
              (Reply{0x00, created}));
    EXPECT_EQ(store.execute(req(requests::NamespaceOpen{text("a"), false, std::nullopt})),
              (Reply{0x00, created}));
    // The next namespace takes the next ID.
    const B second = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x1C};
    EXPECT_EQ(store.execute(
                  req(requests::NamespaceOpen{text("b"), true, WirePolicy{0x1C, std::nullopt}})),
              (Reply{0x02, second}));
}

TEST(Store, PolicyUpdatesAndDeletesCheckTheRevision) {
    Store store;
    const auto ns = open_default(store, "rev");
    // A new namespace has revision 1, so an update naming revision 2 is refused with 0x89 and must
    // leave the revision alone, or the next update would fail.
    EXPECT_EQ(
        store.execute(req(requests::NamespaceUpdatePolicy{ns, 2, WirePolicy{0x1C, std::nullopt}}))
            .status,
        0x89);
    const B revision2 = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x1C};
    EXPECT_EQ(
        store.execute(req(requests::NamespaceUpdatePolicy{ns, 1, WirePolicy{0x1C, std::nullopt}})),
        (Reply{0x00, revision2}));
    EXPECT_EQ(store.find_namespace(text("rev"))->revision, 2u);
    EXPECT_EQ(store.execute(req(requests::NamespaceUpdatePolicy{99, 1, WirePolicy{}})).status,
              0x8A);

    store.execute(req(set(ns, text("k"), text("v"))));
    // The namespace now holds an item and the revision is stale; 0x89 shows that the revision is
    // checked before emptiness. With the right revision the item is what blocks the delete, giving
    // 0x8B.
    EXPECT_EQ(store.execute(req(requests::NamespaceDelete{ns, 1})).status, 0x89);
    EXPECT_EQ(store.execute(req(requests::NamespaceDelete{ns, 2})).status, 0x8B);
    store.execute(req(requests::Delete{ns, text("k")}));
    EXPECT_EQ(store.execute(req(requests::NamespaceDelete{ns, 2})), (Reply{0x04, {}}));
    // Once the namespace is gone its ID is unknown, so the answer is 0x8A and no longer depends on
    // the revision.
    EXPECT_EQ(store.execute(req(requests::NamespaceDelete{ns, 2})).status, 0x8A);
    EXPECT_FALSE(store.find_namespace(text("rev")));
    // A deleted name can be created again, under a new ID.
    EXPECT_NE(open_default(store, "rev"), ns);
}

TEST(Store, ExperimentalOperationsNeedTheNamespace) {
    Store store;
    const auto ns = open_default(store, "x");
    EXPECT_EQ(store.execute(req(requests::ExperimentalStats{ns})),
              (Reply{0x00, text(R"({"storage":"memory","workers":["w0"]})")}));
    store.set_stats_report(R"({"storage":"disk","workers":[]})");
    EXPECT_EQ(store.execute(req(requests::ExperimentalStats{ns})).payload,
              text(R"({"storage":"disk","workers":[]})"));
    EXPECT_EQ(store.execute(req(requests::ExperimentalSync{ns})), (Reply{0x00, {}}));
    // No namespace has ID 0 or 5 here. The item requests also carry empty keys, yet the answer is
    // still the unknown-namespace status.
    for (const RequestBody& body : std::vector<RequestBody>{
             requests::ExperimentalStats{0}, requests::ExperimentalSync{5}, requests::Get{5, {}},
             requests::Set{set(5, {}, {})}, requests::Delete{5, {}}}) {
        EXPECT_EQ(store.execute(req(body)).status, 0x8A);
    }
}

TEST(Store, DryRunAnswersWithoutChangingAnything) {
    Store store;
    const auto ns = open_default(store, "dry");
    // The second argument, false, asks for the reply a real run would give while leaving the store
    // untouched. The later lookups confirm that no item, namespace or new revision appeared.
    EXPECT_EQ(store.execute(req(set(ns, text("k"), text("v"))), false).status, 0x02);
    EXPECT_FALSE(store.find_item(ns, text("k")));
    EXPECT_EQ(store.execute(req(requests::NamespaceOpen{text("other"), true, WirePolicy{}}), false)
                  .status,
              0x02);
    EXPECT_FALSE(store.find_namespace(text("other")));
    EXPECT_EQ(
        store.execute(req(requests::NamespaceUpdatePolicy{ns, 1, WirePolicy{}}), false).status,
        0x00);
    EXPECT_EQ(store.find_namespace(text("dry"))->revision, 1u);
}

}  // namespace
}  // namespace quorvelin::testserver
