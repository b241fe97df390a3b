// The synchronous execute calls end to end through the exports, on both worker transports
// (QUIC and TLS over TCP, both on the readiness runtime): every operation
// code and outcome, the argument refusals (nothing reaches the server), server error
// statuses, an ambiguous SET and a timeout. After every call the
// client's budget is back to zero once its record is freed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/jobs/input_room.hpp"
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;
using Bytes = std::vector<std::uint8_t>;

// Each triple is a record's status, kind and error category, in that order, as
// ExecuteReadFillsTheFieldsOfItsOwnRecord compares them. This one and the next are definite
// answers about an item rather than errors, so their category is 0.
constexpr Triple kNotStored{2, 9, 0};
constexpr Triple kDeleteNotFound{2, 7, 0};
// This triple and the three after it share status 3 and kind 0, so the category alone tells a
// refused argument (1) from a timeout (3), a bad key (8) or an internal error (13). A wrong
// category would otherwise pass for the right failure.
constexpr Triple kRefused{3, 0, 1};
constexpr Triple kTimeout{3, 0, 3};
constexpr Triple kKeyError{3, 0, 8};
constexpr Triple kInternal{3, 0, 13};
constexpr Triple kExhausted{6, 13, 11};

// Builds a canonical CBOR text key: a head byte of 0x60 plus the length, then the characters. "k"
// becomes 0x61 'k'. This holds for texts of up to 23 bytes; at 24 the head would be 0x78, which in
// CBOR announces a separate length byte that is not written here.
Bytes text_key(std::string_view text) {
    Bytes key{static_cast<std::uint8_t>(0x60 + text.size())};
    key.insert(key.end(), text.begin(), text.end());
    return key;
}

// Compared in full by NamespaceCodesReachTheJobAndSendNothing, on the raw and the enveloped path
// alike.
const std::string kUnsupported =
    "invalid operation: unsupported operation from the generated Smithy contract";
// {"a": 1} as CBOR: it has a JSON view.
const Bytes kStructured{0xA1, 0x61, 'a', 0x01};

using Call = std::function<Result(QuorvelinNativeClient*)>;

// Captures by value, so the closure owns the key and value bytes and the pointers it hands over
// stay valid through the call, however long the step waits in a table. The key is canonical CBOR.
// The two trailing zeros say that no TTL is given.
Call execute(std::uint32_t op, Bytes key, Bytes value = {}, std::uint32_t condition = 0) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute(c, op, key.data(), key.size(), value.data(),
                                               value.size(), condition, 0, 0));
    };
}

// Same shape as execute(), but the key bytes are the item ID itself and the value is stored as
// given, with no envelope around it. A key from text_key() would therefore name a different item
// here than bytes_of() does.
Call raw(std::uint32_t op, Bytes key, Bytes value = {}, std::uint32_t condition = 0) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_raw(c, op, key.data(), key.size(), value.data(),
                                                   value.size(), condition, 0, 0));
    };
}

// Condition and expiration travel in one flags byte instead of separate arguments. Of the bits the
// tests rely on, 0x01 asks for an absent item and 0x08 announces the TTL in ttl_ms; a TTL without
// 0x08, or 0x08 without a TTL, is refused.
Call raw_with_options(std::uint32_t op, Bytes key, Bytes value, std::uint8_t flags,
                      std::uint64_t ttl_ms) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_raw_with_options(
            c, op, key.data(), key.size(), value.data(), value.size(), flags, ttl_ms));
    };
}

// Takes the same flags byte as raw_with_options(), with a canonical key and an enveloped value.
Call with_options(std::uint32_t op, Bytes key, Bytes value, std::uint8_t flags,
                  std::uint64_t ttl_ms) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_with_options(
            c, op, key.data(), key.size(), value.data(), value.size(), flags, ttl_ms));
    };
}

// The caller gives the key in a plain form and key_spec says how to read it: text "k" reaches the
// same item as text_key("k"), and an integer is passed as decimal text such as "-7". ttl_ms counts
// when has_ttl is 1.
Call typed(std::uint32_t op, std::uint32_t key_spec, Bytes key, Bytes value = {},
           std::uint32_t condition = 0, std::uint8_t has_ttl = 0, std::uint64_t ttl_ms = 0) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_typed(c, op, key_spec, key.data(), key.size(),
                                                     value.data(), value.size(), condition, has_ttl,
                                                     ttl_ms));
    };
}

// Combines the key forms of typed() with the flags byte, so the condition argument gives way to
// bit 0x01.
Call typed_with_options(std::uint32_t op, std::uint32_t key_spec, Bytes key, Bytes value,
                        std::uint8_t flags, std::uint64_t ttl_ms) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_typed_with_options(
            c, op, key_spec, key.data(), key.size(), value.data(), value.size(), flags, ttl_ms));
    };
}

// Copies the field descriptors but not the bytes they point to, so those bytes must outlive the
// call. With null_array the pointer is null while the count stays that of the entries, which lets
// a test pair a null array with a count of one or of zero.
Call fields(std::uint32_t op, std::vector<QuorvelinStructuredField> entries,
            bool null_array = false) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_fields(c, op, null_array ? nullptr : entries.data(),
                                                      entries.size()));
    };
}

// Borrows the bytes. A temporary passed here lives to the end of the full expression: long enough
// inside a run_all({...}) call, too short for a table that is stored first and run later. present
// 0 marks the field absent even though its pointer is good.
QuorvelinStructuredField field(const Bytes& bytes, std::uint8_t present = 1) {
    return {bytes.data(), bytes.size(), present};
}

// Carries a canonical key and no value, and the export takes GET alone; a SET through it is
// refused.
Call unary(std::uint32_t op, Bytes key) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_unary(c, op, key.data(), key.size()));
    };
}

// Names the namespace by its ID instead of using the one the client selected. The tests here use
// it for refusals, so no scoped call is expected to reach the server.
Call scoped(std::uint32_t op, std::uint64_t namespace_id, Bytes item_id, Bytes value = {},
            std::uint8_t flags = 0, std::uint64_t ttl_ms = 0) {
    return [=](QuorvelinNativeClient* c) {
        return Result(quorvelin_client_execute_scoped(c, op, namespace_id, item_id.data(),
                                                      item_id.size(), value.data(), value.size(),
                                                      flags, ttl_ms));
    };
}

// One call and the answer it must give. The call is stored, not made, so a table can be built
// before any of it runs.
struct Step {
    std::string name;
    Call call;
    Triple expected;
    // Left unset, the record's text goes unchecked; an empty string is a real expectation, that
    // the record carries no data.
    std::optional<std::string> data{};
};

// Each test gets a server with a known second namespace and one connected client. Tests describe
// calls as steps, and run() checks the answer and the client's budget after each one.
class ExecuteExports : public NativeTransportTest {
  protected:
    void SetUp() override {
        NativeTransportTest::SetUp();
        // The base class may leave no server behind; returning here keeps the store access below
        // from going through a null pointer.
        if (!server_)
            return;
        // Namespace 1 exists beside the client's own, so the two are told apart.
        const ts::Request open{
            ts::Opcode::NamespaceOpen, 0,
            ts::requests::NamespaceOpen{bytes_of("other"), true, ts::WirePolicy{0, {}}}};
        // Goes straight to the store instead of over a connection, so it adds no request to the
        // log and tests can still expect requests_seen() to be zero.
        server_->store().execute(open);
        // Connecting does not open the client's own namespace; the first item request does. Until
        // then selected_namespace() has nothing to find.
        client_ = connected();
        ASSERT_NE(client_, nullptr);
    }

    void TearDown() override {
        // The client goes first, before the base class tears down what it set up, so that the
        // connection is not left to outlive the fixture's server.
        client_.reset();
        NativeTransportTest::TearDown();
    }

    // Reads the budget inside the client handle, not through an export, because a leaked
    // reservation would not show in any answer.
    std::uint64_t reserved() const { return client_->request_budget->reserved(); }

    // The call's record; once it is freed the client's budget holds nothing.
    void run(const Step& step) {
        SCOPED_TRACE(step.name);
        // A fatal assertion after this leaves run() alone, so run_all() goes on to the next step;
        // SCOPED_TRACE puts the step's name on each failure.
        Result result = step.call(client_.get());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(triple_of(result), step.expected) << data_text(result.get());
        if (step.data) {
            EXPECT_EQ(data_text(result.get()), *step.data);
        }
        // An execute record hands over no client, so freeing the record leaves client_ as the sole
        // handle to free.
        EXPECT_EQ(result->client, nullptr);
        // The record must go before the budget is read: a record can hold its data in the budget,
        // as GetJsonRendersCanonicalTextKeptInTheBudgetUntilFreed shows, and the count would then
        // not be zero.
        result.reset();
        EXPECT_EQ(reserved(), 0u);
    }

    // Runs the steps in order on one client and one store, so a step may depend on what earlier
    // ones wrote; moving one can change the expected answer of those after it.
    void run_all(const std::vector<Step>& steps) {
        for (const Step& step : steps)
            run(step);
    }

    // Counts over the whole log, namespace opens included. To show that one call sent nothing in
    // the middle of a test, take the count before it and compare, as
    // RawValueFormatCodesWorkInNamespaceOne does.
    std::size_t requests_seen() const {
        return server_->log().of_kind(ts::EventKind::Request).size();
    }

    // The client's own namespace, opened on its first item request.
    std::uint64_t selected_namespace() const {
        // An item request must have gone out first: before it the store has no such namespace and
        // value() throws.
        return server_->store().find_namespace(Bytes{}).value().id;
    }

    // Looks into the server's store past the client, so it shows the exact bytes kept and adds no
    // request to the log.
    std::optional<ts::StoredItem> stored(std::uint64_t namespace_id, std::string_view id) const {
        return server_->store().find_item(namespace_id, bytes_of(id));
    }

    Client client_;
};

// Uses condition 1 for "only if absent" and 2 for "only if present". Each refusal is followed by a
// check that the item did not change.
TEST_P(ExecuteExports, RawItemOperationsMoveTheCallersBytesInTheSelectedNamespace) {
    constexpr auto GET = QUORVELIN_OPERATION_GET;
    constexpr auto SET = QUORVELIN_OPERATION_SET;
    constexpr auto DELETE = QUORVELIN_OPERATION_DELETE;
    // The steps build on each other: v1 is created, v2 replaces it, and v3 is turned away because
    // the item is present, so the read back must give v2. The 32-byte ID is the longest accepted;
    // 33 bytes are refused in RefusedArgumentsNeverReachTheServer.
    run_all({
        {"absent", raw(GET, bytes_of("item")), kAbsent, ""},
        {"created", raw(SET, bytes_of("item"), bytes_of("v1")), kCreated, ""},
        {"replaced", raw(SET, bytes_of("item"), bytes_of("v2")), kReplaced},
        {"if absent on a present item", raw(SET, bytes_of("item"), bytes_of("v3"), 1), kNotStored},
        {"if present on an absent item", raw(SET, bytes_of("none"), bytes_of("v"), 2), kNotStored},
        {"read back", raw(GET, bytes_of("item")), kValue, "v2"},
        {"a 32-byte ID", raw(SET, Bytes(32, 'x'), bytes_of("long")), kCreated},
        {"the empty ID", raw(GET, {}), kAbsent},
    });
    // The ID is read after the steps, since the first of them opened the namespace. It must differ
    // from 1, or the last check below could not tell the two namespaces apart.
    const std::uint64_t selected = selected_namespace();
    EXPECT_NE(selected, 1u);
    ASSERT_TRUE(stored(selected, "item"));
    EXPECT_EQ(stored(selected, "item")->value, bytes_of("v2"));  // no envelope
    EXPECT_TRUE(stored(selected, std::string(32, 'x')));
    EXPECT_FALSE(stored(1, "item"));

    // Flags 0x09 are 0x01 (only if absent) with 0x08 (explicit TTL), so the item is created with a
    // TTL of 1000 ms. The second DELETE of the same item must say that it found nothing, not
    // report another deletion.
    run_all({
        {"TTL and condition from the flags",
         raw_with_options(SET, bytes_of("ttl"), {1}, 0x09, 1000), kCreated},
        {"deleted", raw(DELETE, bytes_of("item")), kDeleted},
        {"delete of an absent item", raw(DELETE, bytes_of("item")), kDeleteNotFound},
        {"gone", raw(GET, bytes_of("item")), kAbsent},
    });
    const auto ttl_item = stored(selected, "ttl");
    ASSERT_TRUE(ttl_item);
    EXPECT_EQ(ttl_item->ttl_ms, 1000u);
}

// The one-call execute answers what the typed call with options answers, and its fields are
// its own record's, refusals included.
TEST_P(ExecuteExports, ExecuteReadFillsTheFieldsOfItsOwnRecord) {
    // Carries its own client pointer, unlike Step, so that the refusal of a null client fits the
    // same table.
    struct ReadStep {
        const char* name;
        QuorvelinNativeClient* client;
        std::uint32_t op;
        std::string key, value;
        std::uint8_t flags;
        std::uint64_t ttl_ms;
        Triple expected;
        std::string data;
    };
    // One item runs through the table: the second SET, with flag 0x01, finds "v1" present and is
    // not stored, so the later GET must still read "v1". The last two steps are refused and must
    // fill the fields all the same.
    const std::vector<ReadStep> steps = {
        {"absent", client_.get(), QUORVELIN_OPERATION_GET, "k", "", 0, 0, kAbsent, ""},
        {"created with a TTL", client_.get(), QUORVELIN_OPERATION_SET, "k", "v1", 0x08, 60'000,
         kCreated, ""},
        {"if absent, present", client_.get(), QUORVELIN_OPERATION_SET, "k", "v2", 0x01, 0,
         kNotStored, ""},
        {"read back", client_.get(), QUORVELIN_OPERATION_GET, "k", "", 0, 0, kValue, "v1"},
        {"a GET with a value", client_.get(), QUORVELIN_OPERATION_GET, "k", "v", 0, 0,
         kInvalidArgument, "operation does not accept a value"},
        {"no client", nullptr, QUORVELIN_OPERATION_GET, "k", "", 0, 0, kInvalidArgument,
         "client pointer must not be null"},
    };
    for (const ReadStep& step : steps) {
        SCOPED_TRACE(step.name);
        // Zeroed afresh for each step, so values left by the step before cannot pass for this
        // step's.
        QuorvelinNativeResultFields fields{};
        Result result(quorvelin_client_execute_read(
            step.client, step.op, QUORVELIN_KEY_SPEC_TEXT,
            reinterpret_cast<const std::uint8_t*>(step.key.data()), step.key.size(),
            reinterpret_cast<const std::uint8_t*>(step.value.data()), step.value.size(), step.flags,
            step.ttl_ms, &fields));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(triple_of(result), step.expected) << data_text(result.get());
        EXPECT_EQ((Triple{fields.status, fields.kind, fields.error_category}), step.expected);
        // Compares the pointers, not the bytes: the field points into the record's own data and is
        // no copy, so it must not be used after the record is freed.
        EXPECT_EQ(fields.data, quorvelin_client_result_data(result.get()));
        EXPECT_EQ(fields.data_len, result->data.size());
        EXPECT_EQ(data_text(result.get()), step.data);
    }
    // Each round's record was freed at the end of its scope, so nothing may be left in the budget.
    EXPECT_EQ(reserved(), 0u);
}

TEST_P(ExecuteExports, KeylessOperationsOnBothPaths) {
    // The same four codes go through the raw and the enveloped export and must give the same
    // answers. Reconnect is last in the list, so the second round also shows that the client works
    // after one.
    for (const bool raw_path : {true, false}) {
        // Picks the export for this round. The lambda refers to raw_path, but the Call it returns
        // holds its own copies.
        const auto call = [&](std::uint32_t op) {
            return raw_path ? raw(op, {}) : execute(op, {});
        };
        run_all({
            {"ping", call(QUORVELIN_OPERATION_PING), kDone, ""},
            {"stats", call(QUORVELIN_OPERATION_EXPERIMENTAL_STATS), kValue,
             std::string(ts::kDefaultStatsReport)},
            {"sync", call(QUORVELIN_OPERATION_EXPERIMENTAL_SYNC), kDone, ""},
            {"reconnect", call(QUORVELIN_OPERATION_RECONNECT), kDone, ""},
        });
    }
    // The client must report itself connected again after two reconnects.
    EXPECT_EQ(quorvelin_client_connection_state(client_.get()),
              QUORVELIN_CONNECTION_STATE_CONNECTED);
}

TEST_P(ExecuteExports, NamespaceCodesReachTheJobAndSendNothing) {
    // These codes pass the argument checks, unlike code 10, which is refused with kRefused and
    // "unsupported operation 10". They fail later, with a configuration error, and still before
    // anything is sent.
    for (const std::uint32_t op : {7u, 8u, 9u}) {
        run_all({
            {"raw " + std::to_string(op), raw(op, bytes_of("id"), bytes_of("v")), kConfiguration,
             kUnsupported},
            {"enveloped " + std::to_string(op), execute(op, text_key("k"), bytes_of("v")),
             kConfiguration, kUnsupported},
        });
    }
    EXPECT_EQ(requests_seen(), 0u);  // not even the namespace open
}

TEST_P(ExecuteExports, RawValueFormatCodesWorkInNamespaceOne) {
    // The leading zero byte belongs to the value: get_v0 must return all three bytes, and the
    // store must hold them unchanged.
    const Bytes v0{0x00, 'h', 'i'};
    // The value format codes write to namespace 1 even on the raw path, while a raw GET reads the
    // client's selected namespace. That is why "j", just created, is absent for the GET in the
    // second step.
    run_all({
        {"set_json",
         raw(QUORVELIN_OPERATION_SET_JSON, bytes_of("j"), bytes_of(R"({"b":1,"a":[true,null]})")),
         kCreated},
        {"the selected namespace has no such item", raw(QUORVELIN_OPERATION_GET, bytes_of("j")),
         kAbsent},
        {"set_structured", raw(QUORVELIN_OPERATION_SET_STRUCTURED, bytes_of("s"), kStructured),
         kCreated},
        {"get_structured", raw(QUORVELIN_OPERATION_GET_STRUCTURED, bytes_of("s")), kValue,
         std::string(kStructured.begin(), kStructured.end())},
        {"set_v0", raw(QUORVELIN_OPERATION_SET_V0, bytes_of("v"), v0), kCreated},
        {"get_v0", raw(QUORVELIN_OPERATION_GET_V0, bytes_of("v")), kValue,
         std::string(v0.begin(), v0.end())},
        {"get_structured of an absent item",
         raw(QUORVELIN_OPERATION_GET_STRUCTURED, bytes_of("none")), kAbsent},
    });
    EXPECT_TRUE(stored(1, "j"));
    EXPECT_TRUE(stored(1, "s"));
    // The stored value equals the caller's bytes, so set_v0 adds nothing around them.
    EXPECT_EQ(stored(1, "v")->value, v0);

    // Text that is not JSON is refused before anything is sent.
    const std::size_t before = requests_seen();
    // The count was taken just before, because the steps above have already sent requests. A lone
    // "{" must fail in the client's own parser.
    run({"set_json of bad text", raw(QUORVELIN_OPERATION_SET_JSON, bytes_of("j"), bytes_of("{")),
         kValueError});
    EXPECT_EQ(requests_seen(), before);
}

TEST_P(ExecuteExports, GetJsonRendersCanonicalTextKeptInTheBudgetUntilFreed) {
    // Made outside run(), so this record is freed by hand before the steps below check for an
    // empty budget.
    Result probe = raw(QUORVELIN_OPERATION_GET_JSON, bytes_of("none"))(client_.get());
    EXPECT_EQ(triple_of(probe), kAbsent);
    probe.reset();
    // Both paths use a "j", yet the items are separate: the enveloped one reads back as an object
    // with "a" and "z" here, and the raw one below keeps its "a" and "b". The text comes back with
    // its keys in order, so {"z":0,"a":"b"} is read as {"a":"b","z":0}.
    run_all({
        {"raw set_json",
         raw(QUORVELIN_OPERATION_SET_JSON, bytes_of("j"), bytes_of(R"({"b":1,"a":[true,null]})")),
         kCreated},
        {"enveloped set_json",
         execute(QUORVELIN_OPERATION_SET_JSON, text_key("j"), bytes_of(R"({"z":0,"a":"b"})")),
         kCreated},
        {"enveloped get_json", execute(QUORVELIN_OPERATION_GET_JSON, text_key("j")), kValue,
         R"({"a":"b","z":0})"},
        {"enveloped get_json of an absent item",
         execute(QUORVELIN_OPERATION_GET_JSON, text_key("none")), kAbsent, ""},
    });
    // Kept out of run() so the budget can be read while the record still lives: the rendered text
    // counts until the record is freed, and the count falls to zero after that.
    Result json = raw(QUORVELIN_OPERATION_GET_JSON, bytes_of("j"))(client_.get());
    EXPECT_EQ(triple_of(json), kValue);
    EXPECT_EQ(data_text(json.get()), R"({"a":[true,null],"b":1})");
    EXPECT_GT(reserved(), 0u);
    json.reset();
    EXPECT_EQ(reserved(), 0u);
}

TEST_P(ExecuteExports, EnvelopedOperationsByCanonicalKey) {
    constexpr auto GET = QUORVELIN_OPERATION_GET;
    constexpr auto SET = QUORVELIN_OPERATION_SET;
    // Named variables, because field() keeps a pointer into the bytes it is given.
    const Bytes structured_key = text_key("s");
    const Bytes field_key = text_key("f");
    // The structured bytes as a string, the form in which a step states its expected data.
    const std::string cbor(kStructured.begin(), kStructured.end());
    // Values differ by how they were written: a plain GET returns JSON text but fails on a
    // structured value, which get_structured then reads from the same item. The fields calls also
    // write structured values, so unary GET returns the CBOR itself. The expected "\0z" needs its
    // length of 2, or the string would end at the zero byte. A lone 0xFF is CBOR's break code with
    // nothing to end, hence bad both as a value and as a key.
    run_all({
        {"absent", execute(GET, text_key("k")), kAbsent},
        {"created", execute(SET, text_key("k"), bytes_of("hello")), kCreated},
        {"read back", execute(GET, text_key("k")), kValue, "hello"},
        // The typed text key is the same canonical key.
        {"typed replace", typed(SET, QUORVELIN_KEY_SPEC_TEXT, bytes_of("k"), bytes_of("again")),
         kReplaced},
        {"typed read", typed(GET, QUORVELIN_KEY_SPEC_TEXT, bytes_of("k")), kValue, "again"},
        {"typed if absent",
         typed_with_options(SET, QUORVELIN_KEY_SPEC_TEXT, bytes_of("k"), {1}, 0x01, 0), kNotStored},
        {"integer key", typed(SET, QUORVELIN_KEY_SPEC_INTEGER, bytes_of("-7"), {2}, 0, 1, 5000),
         kCreated},
        {"options", with_options(SET, text_key("o"), bytes_of("x"), 0x24, 0), kCreated},
        {"set_json",
         execute(QUORVELIN_OPERATION_SET_JSON, text_key("j"), bytes_of(R"({"z":0,"a":"b"})")),
         kCreated},
        {"get of JSON text", execute(GET, text_key("j")), kValue, R"({"a":"b","z":0})"},
        {"set_structured", execute(QUORVELIN_OPERATION_SET_STRUCTURED, structured_key, kStructured),
         kCreated},
        {"get of a structured value", execute(GET, structured_key), kInternal,
         "formatted value is not Raw serialization"},
        {"get_structured", execute(QUORVELIN_OPERATION_GET_STRUCTURED, structured_key), kValue,
         cbor},
        {"set_v0", execute(QUORVELIN_OPERATION_SET_V0, text_key("v"), Bytes{0x00, 'z'}), kCreated},
        {"get_v0", execute(QUORVELIN_OPERATION_GET_V0, text_key("v")), kValue,
         std::string("\0z", 2)},
        {"set_v0 of an envelope", execute(QUORVELIN_OPERATION_SET_V0, text_key("v"), Bytes{0x01}),
         kValueError},
        {"fields set", fields(SET, {field(field_key), field(kStructured)}), kCreated},
        {"fields get", fields(GET, {field(field_key)}), kValue, cbor},
        {"unary get", unary(GET, field_key), kValue, cbor},
        {"unary get of an absent item", unary(GET, text_key("none")), kAbsent},
        {"fields set of bad CBOR", fields(SET, {field(field_key), field(Bytes{0xFF})}),
         kValueError},
        {"a key that is not canonical", execute(GET, Bytes{0xFF}), kKeyError},
        {"deleted", execute(QUORVELIN_OPERATION_DELETE, text_key("k")), kDeleted},
        {"delete of an absent item", execute(QUORVELIN_OPERATION_DELETE, text_key("k")),
         kDeleteNotFound},
    });
}

TEST_P(ExecuteExports, RefusedArgumentsNeverReachTheServer) {
    constexpr auto GET = QUORVELIN_OPERATION_GET;
    constexpr auto SET = QUORVELIN_OPERATION_SET;
    // The lambdas and fields below refer to these locals instead of copying them. They must stay
    // in this scope, ahead of the table, until run_all() has finished.
    const Bytes key = text_key("k");
    const Bytes present_key = key;
    const Bytes big(67'108'884, 0);  // one byte more than the client's whole budget
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    // Built with the library's own formatter, so the expectation follows its wording. The key
    // error takes the actual length first and then the limit of 1,048,576 bytes.
    const std::string key_too_large = core::fmt_client_error(
        core::client_error_from_key_error(core::key_errors::TooLarge{kHuge, 1'048'576}));
    // Here the limit of 67,108,864 bytes comes before the actual length, the reverse of the key
    // error above.
    const std::string value_too_large = core::fmt_client_error(core::client_error_from_value_error(
        core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
            value::StructuredValueLimitKind::Bytes, 67'108'864, kHuge}}));
    const std::vector<Step> steps{
        {"null client",
         [&](QuorvelinNativeClient*) {
             // Passes null itself and ignores the client that run() supplies. The null value with
             // length 0 is allowed and is not what gets refused.
             return Result(quorvelin_client_execute(nullptr, GET, key.data(), key.size(), nullptr,
                                                    0, 0, 0, 0));
         },
         kRefused, "client pointer must not be null"},
        {"code 10", execute(10, key), kRefused, "unsupported operation 10"},
        {"code 22", raw(22, {}), kRefused, "unsupported operation 22"},
        {"get with a value", execute(GET, key, {1}), kRefused, "operation does not accept a value"},
        {"raw get of 33 bytes", raw(GET, Bytes(33, 1)), kRefused,
         "item_id must contain at most 32 bytes, got 33"},
        {"raw ping with a key", raw(QUORVELIN_OPERATION_PING, Bytes(40, 1)), kRefused,
         "operation does not accept an application key"},
        {"null key pointer",
         [](QuorvelinNativeClient* c) {
             // A null pointer is refused because its length is 5; with length 0 it stands for an
             // empty input, as in the PING calls of the timeout tests.
             return Result(quorvelin_client_execute(c, GET, nullptr, 5, nullptr, 0, 0, 0, 0));
         },
         kRefused, "application_key pointer is null for 5 bytes"},
        {"null value pointer",
         [&](QuorvelinNativeClient* c) {
             return Result(
                 quorvelin_client_execute(c, SET, key.data(), key.size(), nullptr, 2, 0, 0, 0));
         },
         kRefused, "value pointer is null for 2 bytes"},
        {"over the budget",
         [&](QuorvelinNativeClient* c) {
             // Captured by reference, since raw() would copy more than 64 MiB into the closure.
             // The key counts one byte, so key and value come to 67,108,885, already two over the
             // budget before the room is added.
             return Result(quorvelin_client_execute_raw(c, SET, key.data(), 1, big.data(),
                                                        big.size(), 0, 0, 0));
         },
         kRefused,
         // The key, the value and the room beside them.
         "FFI input admission failed: client in-flight byte budget 67108883 bytes exceeded by " +
             std::to_string(1 + big.size() + ITEM_REQUEST_ROOM)},
        {"get with a condition", execute(GET, key, {}, 1), kRefused,
         "SET options require a SET operation"},
        {"condition 7", execute(GET, key, {}, 7), kRefused, "unsupported SET condition 7"},
        {"zero TTL",
         [&](QuorvelinNativeClient* c) {
             // has_ttl is 1 and the TTL is 0. The value is null with length 0, which is accepted,
             // so the TTL is what draws the refusal.
             return Result(
                 quorvelin_client_execute(c, SET, key.data(), key.size(), nullptr, 0, 0, 1, 0));
         },
         kRefused, "SET TTL must be greater than zero milliseconds"},
        {"flags on get", with_options(GET, key, {}, 0x40, 0), kRefused,
         "SET flags and TTL require a SET operation"},
        {"unknown flags", with_options(SET, key, {}, 0x40, 0), kRefused,
         "request flags contain unknown bits 0x40"},
        {"explicit TTL without one", raw_with_options(SET, {1}, {}, 0x08, 0), kRefused,
         "SET TTL is required by ExplicitTtl"},
        {"TTL while inheriting", with_options(SET, key, {}, 0x00, 5), kRefused,
         "SET TTL is not allowed by this expiration mode"},
        {"eviction 3", with_options(SET, key, {}, 0x30, 0), kRefused, "SET options are invalid"},
        {"key_spec 3", typed(GET, 3, bytes_of("k")), kRefused, "unsupported key specification 3"},
        {"typed text that is not UTF-8", typed(GET, QUORVELIN_KEY_SPEC_TEXT, Bytes{0xFF}),
         kRefused},
        {"typed get with a value", typed(GET, QUORVELIN_KEY_SPEC_TEXT, bytes_of("k"), {1}),
         kRefused, "operation does not accept a value"},
        {"fields set with one", fields(SET, {field(present_key)}), kRefused,
         "structured set requires exactly 2 fields, got 1"},
        {"fields delete", fields(QUORVELIN_OPERATION_DELETE, {field(present_key)}), kRefused,
         "structured fields ABI currently accepts only GET and SET"},
        {"fields get with none", fields(GET, {}, true), kRefused,
         "structured get requires exactly 1 fields, got 0"},
        {"fields null array", fields(GET, {field(present_key)}, true), kRefused,
         "structured operation fields pointer must not be null"},
        {"fields value absent", fields(SET, {field(present_key), field(present_key, 0)}), kRefused,
         "structured structured value field must be present"},
        {"fields key null", fields(GET, {QuorvelinStructuredField{nullptr, 3, 1}}), kRefused,
         "canonical key pointer is null for 3 bytes"},
        // Lengths no buffer has: the operation's own errors, the bytes never read.
        {"fields key of 2^64-1 bytes", fields(GET, {{key.data(), kHuge, 1}}), kKeyError,
         key_too_large},
        {"fields value of 2^64-1 bytes", fields(SET, {field(present_key), {key.data(), kHuge, 1}}),
         kValueError, value_too_large},
        {"unary key of 2^64-1 bytes",
         [&](QuorvelinNativeClient* c) {
             // The pointer is good but the length is not, so this must end as a key error from the
             // size limit, before any byte past the real key is touched.
             return Result(quorvelin_client_execute_unary(c, GET, key.data(), kHuge));
         },
         kKeyError, key_too_large},
        {"unary set", unary(SET, key), kRefused,
         "structured unary ABI currently accepts only GET canonical-key bodies"},
        {"unary code 10", unary(10, key), kRefused, "unsupported operation 10"},
        {"unary null key",
         [](QuorvelinNativeClient* c) {
             return Result(quorvelin_client_execute_unary(c, GET, nullptr, 4));
         },
         kRefused, "structured canonical key pointer is null for 4 bytes"},
        {"scoped namespace 0", scoped(10, 0, {}), kRefused,
         "namespace_id must be a positive server-assigned ID"},
        {"scoped code 10", scoped(10, 2, {}), kRefused, "unsupported operation 10"},
        {"scoped 33 bytes", scoped(QUORVELIN_OPERATION_GET_V0, 2, Bytes(33, 1)), kRefused,
         "item_id must contain at most 32 bytes, got 33"},
        {"scoped delete with a value", scoped(QUORVELIN_OPERATION_DELETE, 2, {1}, {1}), kRefused,
         "operation does not accept a value"},
        {"scoped stats with an ID", scoped(QUORVELIN_OPERATION_EXPERIMENTAL_STATS, 2, {1}),
         kRefused, "operation does not accept item_id or value"},
        {"scoped flags on get", scoped(GET, 2, {1}, {}, 0x01), kRefused,
         "SET flags and TTL require a SET operation"},
        {"scoped ping", scoped(QUORVELIN_OPERATION_PING, 2, {}), kRefused,
         "operation is not available through the namespace-scoped exact-ID ABI"},
        {"scoped get_json with a value", scoped(QUORVELIN_OPERATION_GET_JSON, 2, {1}, {1}),
         kRefused, "operation does not accept a value"},
        {"scoped reconnect", scoped(QUORVELIN_OPERATION_RECONNECT, 2, {}), kRefused,
         "namespace management and reconnect use dedicated native ABI calls"},
        {"scoped namespace open", scoped(QUORVELIN_OPERATION_NAMESPACE_OPEN, 2, {1}, {1}), kRefused,
         "namespace management and reconnect use dedicated native ABI calls"},
    };
    run_all(steps);
    // The log covers the whole test, so this one check after the table speaks for each step in it,
    // the namespace open included.
    EXPECT_EQ(requests_seen(), 0u);
}

TEST_P(ExecuteExports, ServerErrorStatusesKeepTheirTriples) {
    run({"the namespace is opened first", raw(QUORVELIN_OPERATION_GET, bytes_of("i")), kAbsent});
    using S = protocol::ResponseStatus;
    // text serves twice, as the step's name and as the full message the record must carry.
    struct Case {
        ts::Opcode opcode;
        S status;
        Triple expected;
        std::string text;
    };
    // Each status from the operation's own error list.
    const Case cases[] = {
        {ts::Opcode::Set, S::TooLarge, kExhausted, "server returned TooLarge: why"},
        {ts::Opcode::Set, S::NoCapacity, kExhausted, "server returned NoCapacity: why"},
        {ts::Opcode::Get, S::Overloaded, kExhausted, "server returned Overloaded: why"},
        {ts::Opcode::Get, S::Forbidden, kServer, "server returned Forbidden: why"},
        {ts::Opcode::Set, S::InternalError, kServer, "server returned Internal: why"},
    };
    for (const Case& c : cases) {
        // The server answers with this status and payload instead of carrying out the request. The
        // client appends the payload to the status name, hence the ": why" at the end of each
        // expected text.
        server_->add_fault(ts::RequestFault{.match = {.opcode = c.opcode},
                                            .status = protocol::response_status_byte(c.status),
                                            .payload = bytes_of("why")});
        // The fault applies to one opcode, so the call must be of the same kind or it would get a
        // normal answer.
        const Call call = c.opcode == ts::Opcode::Get
                              ? raw(QUORVELIN_OPERATION_GET, bytes_of("i"))
                              : raw(QUORVELIN_OPERATION_SET, bytes_of("i"), bytes_of("v"));
        run({c.text, call, c.expected, c.text});
    }
}

TEST_P(ExecuteExports, ASetCutAfterItsRequestIsAmbiguous) {
    run({"the namespace is opened first", raw(QUORVELIN_OPERATION_GET, bytes_of("i")), kAbsent});
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Set}, .cut = ts::Cut::CloseAfterRequest});
    // The connection closes after the server has read the SET, so the client cannot know whether
    // it was applied and must say so instead of reporting a plain failure.
    run({"cut", raw(QUORVELIN_OPERATION_SET, bytes_of("i"), bytes_of("v")), kAmbiguous});
    // Reading "v" shows that the server did apply the SET, which a definite failure would have
    // denied. The GET also makes the client connect again without an explicit reconnect.
    run({"the client reconnects", raw(QUORVELIN_OPERATION_GET, bytes_of("i")), kValue, "v"});
}

TEST_P(ExecuteExports, ALateReplyTimesOutAndReleasesItsInputs) {
    ConnectSettings settings = this->settings();
    // A client of its own with a 1000 ms timeout, against a reply held for 6000 ms.
    settings.request_timeout_ms = 1000;
    Client client = connect(settings, GetParam());
    ASSERT_NE(client, nullptr);
    // Far beyond the timeout, so a loaded machine cannot make the reply arrive in time.
    server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::Ping},
                                        .times = 0,
                                        .delay_before_header = std::chrono::milliseconds(6000)});
    Result late(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_PING, nullptr, 0,
                                             nullptr, 0, 0, 0, 0));
    EXPECT_EQ(triple_of(late), kTimeout) << data_text(late.get());
    // Freed before the wait, so that what is still reserved can only be the job's inputs and not
    // the record's data.
    late.reset();
    // The job may still be running; it gives its inputs back when it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends early once the budget is empty and gives up after 20 seconds; the check after
    // it decides the test.
    while (client->request_budget->reserved() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(client->request_budget->reserved(), 0u);
}

TEST_P(ExecuteExports, ATimedOutCallLeavesNoJobRunningPastItsDeadline) {
    using namespace std::chrono_literals;
    ConnectSettings settings = this->settings();
    // Must be longer than the delay of the open, 8000 ms, so that the open succeeds and the GET
    // behind it is what runs into the deadline.
    settings.request_timeout_ms = 10'000;
    Client client = connect(settings, GetParam());
    ASSERT_NE(client, nullptr);
    // A first GET opens the namespace, answered late but in time, then reads, answered far
    // too late. Each request has a full timeout of its own, so a job run to its end would
    // keep the worker busy until the open's delay and a whole timeout more had passed.
    constexpr auto kOpenDelay = 8000ms;
    // By the time the open is answered, 8 of the caller's 10 seconds are gone and the GET has
    // about 2 left. With a full timeout of its own it would hold the worker until about 18
    // seconds.
    server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceOpen},
                                        .delay_before_header = kOpenDelay});
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Get}, .delay_before_header = 120'000ms});
    // Taken before the first call, so the time measured below covers the open, the cut-off GET and
    // the PING together.
    const auto started = std::chrono::steady_clock::now();
    Result late(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_GET,
                                             bytes_of("i").data(), 1, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(triple_of(late), kTimeout) << data_text(late.get());
    // The next call finds the worker free: the job ended at its caller's deadline.
    Result next(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_PING, nullptr, 0,
                                             nullptr, 0, 0, 0, 0));
    EXPECT_EQ(triple_of(next), kDone) << data_text(next.get());
    // The bound is 8000 + 10,000 = 18,000 ms, when a job run to its end would let the worker go. A
    // job that stops with its caller frees it at about 10,000 ms, which leaves some 8 seconds for
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              kOpenDelay + std::chrono::milliseconds(settings.request_timeout_ms));
    // Read at once, without the wait loop of the test above: the PING was answered, so the GET's
    // job is over and must have given its inputs back.
    EXPECT_EQ(client->request_budget->reserved(), 0u);
}

// Runs each test once for each transport in the list. Tests that connect a client of their own
// pass GetParam() on, or they would not follow the transport under test.
INSTANTIATE_TEST_SUITE_P(Transports, ExecuteExports, kNativeTransports, NativeTransportName());

}  // namespace
}  // namespace quorvelin::native::test
