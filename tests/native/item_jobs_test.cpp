// The item job bodies run directly on a connected client, for what the exports never let
// through (codes and keys the bodies refuse again themselves) and for the release of the
// job's reservations on failing paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/key/canonical_key.hpp"
#include "quorvelin/native/exports/request_inputs.hpp"
#include "quorvelin/native/jobs/item_requests.hpp"
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::native {
namespace {

namespace ts = testserver;
using namespace core::e2e;
using Bytes = std::vector<std::uint8_t>;

std::string text(const NativeResult& result) {
    return {result.data.begin(), result.data.end()};
}

// Each test gets a client connected over the runtime, transport and port that Flavor supplies. The
// job bodies are driven to their end by run() on the test's own thread of control, so a test hands
// them codes and keys directly and reads the NativeResult they return.
template <class Flavor>
class ItemJobs : public TestServerClients<typename Flavor::Runtime> {
  protected:
    using Base = TestServerClients<typename Flavor::Runtime>;

    void SetUp() override {
        Base::SetUp();
        // Without a server client_ stays empty, which is why TearDown() looks at client_.core
        // before it asks for the budget.
        if (!this->server_)
            return;
        auto client = this->run(core::connect_client(
            Flavor::make_transport(), options_for(*this->server_, Flavor::port(*this->server_))));
        ASSERT_TRUE(client) << core::fmt_client_error(client.error());
        client_ = *client;
    }

    void TearDown() override {
        // Checked after each test, so a job that kept part of its reservation fails the test that
        // ran it, whatever else that test was about.
        if (client_.core) {
            EXPECT_EQ(client_.core->request_budget()->reserved(), 0u);
        }
        // The client goes before the base's teardown, because it was connected through the base's
        // runtime to the base's server.
        client_ = {};
        Base::TearDown();
    }

    // Counts requests of any opcode, so a namespace open that the client sends on its own account
    // is in the number too.
    std::size_t requests() const {
        return this->server_->log().of_kind(ts::EventKind::Request).size();
    }

    // A raw key goes as the export sends it: as its item ID, for a code on an item.
    NativeResult execute(bool raw, std::uint32_t operation, Bytes key, Bytes value = {}) {
        // Sized here because the key may be cleared below. The extra byte keeps the amount above
        // zero when key and value are both empty, as for the GET_V0 with an empty key: 0 + 0 + 1 =
        // 1. The job takes the reservation over by move.
        auto reservation = core::try_reserve_request_budget(client_.core->request_budget(),
                                                            key.size() + value.size() + 1);
        EXPECT_TRUE(reservation);
        core::ItemId item_id;
        // The key travels in one form only: once it has become an item ID the byte vector is
        // emptied. The raw keys passed here are one byte long, well inside what an item ID holds.
        if (key_copy_for(operation, raw) == KeyCopy::ItemId) {
            item_id = core::item_id_from_short_bytes(key);
            key.clear();
        }
        return this->run(execute_request(client_, raw, operation, std::move(*reservation),
                                         std::move(key), item_id, std::move(value), {}));
    }

    core::ConnectedClient client_;
};

using JobFlavors = ::testing::Types<TlsOverTcp, Completion>;
TYPED_TEST_SUITE(ItemJobs, JobFlavors, FlavorNames);

TYPED_TEST(ItemJobs, CodesWithoutABodyAreRefusedBeforeAnythingIsSent) {
    const std::string unsupported =
        "invalid operation: unsupported operation from the generated Smithy contract";
    for (const bool raw : {true, false}) {
        for (const std::uint32_t code : {0u, 7u, 8u, 9u, 10u, 15u, 22u, 0xFFFFFF00u}) {
            const NativeResult result = this->execute(raw, code, {'k'}, {'v'});
            EXPECT_EQ(result.status, QUORVELIN_RESULT_STATUS_FAILED);
            EXPECT_EQ(result.error_category, QUORVELIN_ERROR_CATEGORY_CONFIGURATION);
            EXPECT_EQ(text(result), unsupported) << code;
        }
    }
    for (const std::uint32_t code : {1u, 5u, 16u, 19u, QUORVELIN_OPERATION_RECONNECT}) {
        // This body has its own list of accepted codes and its own message, so a code refused here
        // does not read like one refused by execute_request().
        const NativeResult result =
            this->run(structured_fields_request(this->client_, code, {0x61, 'k'}, {}, {}));
        EXPECT_EQ(result.error_category, QUORVELIN_ERROR_CATEGORY_CONFIGURATION);
        EXPECT_EQ(text(result),
                  "invalid operation: structured native ABI supports only GET, SET, and DELETE");
    }
    EXPECT_EQ(this->requests(), 0u);  // not even a namespace open
}

// The job carries the item ID itself, so a longer raw key is refused before there is one.
TYPED_TEST(ItemJobs, ARawKeyOverThirtyTwoBytesIsRefusedBeforeItsJob) {
    // One byte past the limit of 32. The refusal comes from the copying step, before a job exists,
    // so the error is a plain string and not a NativeResult.
    const Bytes key(33, 1);
    for (const std::uint32_t code : {QUORVELIN_OPERATION_GET, QUORVELIN_OPERATION_SET_JSON}) {
        auto copied =
            copy_request_buffers(key.data(), key.size(), nullptr, 0,
                                 this->client_.core->request_budget(), key_copy_for(code, true));
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "item_id must contain at most 32 bytes, got 33");
    }
    EXPECT_EQ(this->requests(), 0u);
}

TYPED_TEST(ItemJobs, KeysAreCheckedOnlyAfterTheNamespaceIsResolved) {
    const Bytes oversized(core::MAX_CANONICAL_KEY_BYTES + 1, 0x40);
    for (const std::uint32_t code : {QUORVELIN_OPERATION_GET, QUORVELIN_OPERATION_SET}) {
        // The limit is 1048576 bytes and the key has 1048577. The size alone decides, since the
        // message names it and not the key's content.
        const NativeResult result =
            this->run(structured_fields_request(this->client_, code, oversized, {0xA0}, {}));
        EXPECT_EQ(result.error_category, QUORVELIN_ERROR_CATEGORY_KEY);
        EXPECT_EQ(text(result),
                  "key transformation failed: key input is too large: 1048577 bytes exceeds "
                  "1048576");
    }
    const NativeResult enveloped = this->execute(false, QUORVELIN_OPERATION_GET_V0, {});
    EXPECT_EQ(enveloped.error_category, QUORVELIN_ERROR_CATEGORY_KEY);
    // The namespace open went out; no item request did.
    const auto seen = this->server_->log().of_kind(ts::EventKind::Request);
    // Three calls were refused, GET and SET with the oversized key and GET_V0 with an empty one,
    // yet there is one open: the first call resolved the namespace and the later two reused it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].opcode, ts::Opcode::NamespaceOpen);
}

TYPED_TEST(ItemJobs, AFailedSetJsonGivesItsParseBack) {
    // The document is 31 bytes, so execute() reserves 1 + 31 + 1 = 33 bytes for the raw key and 34
    // for the two-byte enveloped one. The job fails only on the server's answer, when the document
    // has already been handled.
    const Bytes document = bytes_of(R"({"list":[1,2,3],"name":"value"})");
    for (const bool raw : {true, false}) {
        this->server_->add_fault(ts::RequestFault{
            .match = {.opcode = ts::Opcode::Set},
            .status = protocol::response_status_byte(protocol::ResponseStatus::Forbidden),
            .payload = bytes_of("no")});
        const Bytes key = raw ? Bytes{'j'} : Bytes{0x61, 'j'};
        const NativeResult result = this->execute(raw, QUORVELIN_OPERATION_SET_JSON, key, document);
        EXPECT_EQ(result.error_category, QUORVELIN_ERROR_CATEGORY_SERVER) << text(result);
        // Looked at inside the loop as well as in TearDown(), so a leak is pinned to the raw or
        // the enveloped pass.
        EXPECT_EQ(this->client_.core->request_budget()->reserved(), 0u);
    }
}

}  // namespace
}  // namespace quorvelin::native
