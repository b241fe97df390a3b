// The native result records without a server: the error mapping, the accessors' NULL
// answers, the client a Connected record holds, and structured results charged to a budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/admission/admission_settlement.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::native::test {
namespace {

using core::ClientError;
using core::JsonValue;
namespace ce = core::client_errors;
namespace ve = core::value_errors;
using protocol::ResponseStatus;

// Lets a unique_ptr give a record back through the exported free function, the way a caller of the
// exports would, so each test that drops an OwnedResult also runs that release path.
struct ResultDeleter {
    void operator()(NativeResult* result) const noexcept { quorvelin_client_result_free(result); }
};
using OwnedResult = std::unique_ptr<NativeResult, ResultDeleter>;

// Moves a record built on the stack into the form the exports hand out. The raw pointer from
// release_to_caller is owned at once, so a failing assertion later in the test cannot leak it.
OwnedResult to_caller(NativeResult result) {
    return OwnedResult(release_to_caller(std::move(result)));
}

// Copies the payload by pointer and length, so it needs no terminating NUL. A null data pointer,
// which is how a record without payload answers, becomes an empty string rather than a read
// through null.
std::string accessor_text(const NativeResult* result) {
    const auto* data = quorvelin_client_result_data(result);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data),
                                         quorvelin_client_result_data_length(result));
}

// Reads through the exported accessors and not the record's members, so it also works for a null
// record. The checks are EXPECTs, so one mismatch does not hide the other two.
void expect_triple(const NativeResult* result, std::uint32_t status, std::uint32_t kind,
                   std::uint32_t category) {
    EXPECT_EQ(quorvelin_client_result_status(result), status);
    EXPECT_EQ(quorvelin_client_result_kind(result), kind);
    EXPECT_EQ(quorvelin_client_result_error_category(result), category);
}

// Runs one error of each listed kind through client_error_result and compares the triple and the
// text with the table. A new kind of error needs a row here, since nothing in the loop notices one
// that is absent.
TEST(NativeResultMapping, EveryClientErrorVariantAndServerStatus) {
    struct Case {
        const char* label;
        ClientError error;
        std::uint32_t status, kind, category;
    };
    constexpr std::uint32_t FAILED = QUORVELIN_RESULT_STATUS_FAILED;
    constexpr std::uint32_t ERROR = QUORVELIN_RESULT_KIND_ERROR;
    constexpr std::uint32_t REJECTED = QUORVELIN_RESULT_STATUS_REJECTED;
    constexpr std::uint32_t EXHAUSTED = QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED;
    constexpr std::uint32_t LIMIT = QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT;
    constexpr std::uint32_t SERVER = QUORVELIN_ERROR_CATEGORY_SERVER;
    // Casts the raw byte so that the rows can name wire codes directly. The message is the same
    // for each code, so the code alone decides which triple comes out.
    const auto server = [](std::uint8_t code) {
        return ce::Server{static_cast<ResponseStatus>(code), "server says no"};
    };
    // Two outcomes share the server rows: 0x82, 0x83 and 0x87 are expected as rejected with the
    // resource limit category, while 0x84, 0x85, 0x86 and 0x88 are plain failures with the server
    // category. The client's own ResponseTooLarge and ResourceLimit errors answer like the first
    // group.
    const Case cases[] = {
        {"configuration", ce::Configuration{"timeouts.connect", "must be greater than zero"},
         FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_CONFIGURATION},
        {"connection", ce::Connection{"refused"}, FAILED, ERROR,
         QUORVELIN_ERROR_CATEGORY_CONNECTION},
        {"timeout", ce::Timeout{core::Operation::Get}, FAILED, ERROR,
         QUORVELIN_ERROR_CATEGORY_TIMEOUT},
        {"runtime", ce::Runtime{core::TransportBackend::QuicCompletion, "ring"}, FAILED, ERROR,
         QUORVELIN_ERROR_CATEGORY_CONNECTION},
        {"transport",
         ce::Transport{core::TransportBackend::QuicReadiness, core::Operation::Set, "reset"},
         FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_CONNECTION},
        {"server 0x82", server(0x82), REJECTED, EXHAUSTED, LIMIT},
        {"server 0x83", server(0x83), REJECTED, EXHAUSTED, LIMIT},
        {"server 0x84", server(0x84), FAILED, ERROR, SERVER},
        {"server 0x85", server(0x85), FAILED, ERROR, SERVER},
        {"server 0x86", server(0x86), FAILED, ERROR, SERVER},
        {"server 0x87", server(0x87), REJECTED, EXHAUSTED, LIMIT},
        {"server 0x88", server(0x88), FAILED, ERROR, SERVER},
        {"unexpected response",
         ce::UnexpectedResponse{core::Operation::Ping, "payload is not PONG"}, FAILED, ERROR,
         QUORVELIN_ERROR_CATEGORY_PROTOCOL},
        {"response too large", ce::ResponseTooLarge{67'108'883}, REJECTED, EXHAUSTED, LIMIT},
        {"resource limit", ce::ResourceLimit{10, 5}, REJECTED, EXHAUSTED, LIMIT},
        {"tls", ce::Tls{"handshake"}, FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_CONNECTION},
        {"protocol", ce::Protocol{"bad frame"}, FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_PROTOCOL},
        {"io", ce::Io{"broken pipe"}, FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_CONNECTION},
        // A value error about a limit is still a value error here.
        {"value limit",
         ce::Value{ve::ResourceLimit{core::ValueLimitKind::ExpandedPayloadBytes, 4, 5}}, FAILED,
         ERROR, QUORVELIN_ERROR_CATEGORY_VALUE},
        {"key", ce::Key{core::key_errors::TooLarge{2'000'000, 1'048'576}}, FAILED, ERROR,
         QUORVELIN_ERROR_CATEGORY_KEY},
        {"closed", ce::ClientClosed{}, FAILED, ERROR, QUORVELIN_ERROR_CATEGORY_CLOSED},
        {"ambiguous",
         core::ambiguous_outcome(core::Operation::Set, ce::Timeout{core::Operation::Set}),
         QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN, QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
         QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The core formatter gives the expected text, so the test pins that the record carries the
        // same wording, whatever that wording is. The check below that it is not empty keeps two
        // empty strings from passing as a match.
        const std::string text = core::fmt_client_error(c.error);
        auto result = to_caller(client_error_result(c.error));
        expect_triple(result.get(), c.status, c.kind, c.category);
        EXPECT_EQ(accessor_text(result.get()), text);
        EXPECT_FALSE(text.empty());
        // An error record holds no budget reservation and no client, so freeing it has neither
        // bytes to return nor a worker to stop.
        EXPECT_TRUE(result->budget_reservations.empty());
        EXPECT_EQ(quorvelin_client_result_take_client(result.get()), nullptr);
    }
}

// An item request whose implicit namespace open went out and failed was itself never sent:
// it answers as the open's cause would, and names the open's outcome. Any other unknown
// outcome stands.
TEST(NativeResultMapping, AnItemRequestBehindAFailedImplicitOpenAnswersAsNotSent) {
    namespace ce = core::client_errors;
    // The operation inside the unknown outcome is what tells the two halves of this test apart:
    // NamespaceOpen here, Set further down. Both wrap a timeout, so the cause cannot be what
    // decides.
    const auto open_cut = core::ambiguous_outcome(core::Operation::NamespaceOpen,
                                                  ce::Timeout{core::Operation::ResponseBodyRead});
    // The outcome's status becomes FAILED with the category of the wrapped timeout, not
    // OUTCOME_UNKNOWN: the item request itself never left, so a caller may treat it as not done.
    // The text still says that the open's own result is unknown.
    auto unsent = to_caller(item_error_result(open_cut));
    expect_triple(unsent.get(), QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                  QUORVELIN_ERROR_CATEGORY_TIMEOUT);
    EXPECT_EQ(accessor_text(unsent.get()),
              "request not sent: namespace open failed: NAMESPACE_OPEN result is unknown after "
              "request transmission: operation timed out during response body read");

    // Here the item request itself was sent, so item_error_result must leave the unknown outcome
    // alone, with the same text the core formatter gives. Reporting it as failed would hide that
    // the SET may have taken effect.
    const auto set_cut =
        core::ambiguous_outcome(core::Operation::Set, ce::Timeout{core::Operation::Set});
    auto unknown = to_caller(item_error_result(set_cut));
    expect_triple(unknown.get(), QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN,
                  QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                  QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME);
    EXPECT_EQ(accessor_text(unknown.get()), core::fmt_client_error(set_cut));
}

// The cause of an unknown outcome is read by field: a deadline, a lost connection, a
// cancel. Every other record's cause is its own category.
TEST(NativeResultMapping, AnUnknownOutcomeCarriesItsCause) {
    namespace ce = core::client_errors;
    // Holds a finished record instead of an error, because the canceled and success rows come from
    // cancellation_result and done_result and have no ClientError behind them.
    struct Case {
        const char* name;
        NativeResult result;
        std::uint32_t category;
        std::uint32_t cause;
    };
    // The array is not const because the loop moves each record out of it. The first three rows
    // share one category and differ only in cause; in the last two, the cause equals the category.
    Case cases[] = {
        {"timed out",
         client_error_result(
             core::ambiguous_outcome(core::Operation::Set, ce::Timeout{core::Operation::Set})),
         QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, QUORVELIN_ERROR_CATEGORY_TIMEOUT},
        {"connection lost",
         client_error_result(
             core::ambiguous_outcome(core::Operation::Delete, ce::Connection{"reset by peer"})),
         QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, QUORVELIN_ERROR_CATEGORY_CONNECTION},
        {"canceled", cancellation_result(true), QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME,
         QUORVELIN_ERROR_CATEGORY_CANCELED},
        {"plain timeout", client_error_result(ce::Timeout{core::Operation::Get}),
         QUORVELIN_ERROR_CATEGORY_TIMEOUT, QUORVELIN_ERROR_CATEGORY_TIMEOUT},
        {"success", done_result(), QUORVELIN_ERROR_CATEGORY_NONE, QUORVELIN_ERROR_CATEGORY_NONE},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = to_caller(std::move(c.result));
        // The cause has its own field in the one-call read, which is why this test uses
        // quorvelin_client_result_read where expect_triple would show only the category.
        QuorvelinNativeResultFields fields{};
        quorvelin_client_result_read(result.get(), &fields);
        EXPECT_EQ(fields.error_category, c.category);
        EXPECT_EQ(fields.cause_category, c.cause);
    }
}

TEST(NativeResultAccessors, NullRecordReadsTheDefaults) {
    // A null record reads as an internal failure and never as a success, so a caller that lost its
    // record cannot mistake that for a completed request.
    expect_triple(nullptr, QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                  QUORVELIN_ERROR_CATEGORY_INTERNAL);
    EXPECT_EQ(quorvelin_client_result_data(nullptr), nullptr);
    EXPECT_EQ(quorvelin_client_result_data_length(nullptr), 0u);
    EXPECT_EQ(quorvelin_client_result_take_client(nullptr), nullptr);
    // Nothing can be asserted about this call beyond its returning: freeing null has to be
    // harmless, as with free.
    quorvelin_client_result_free(nullptr);
}

TEST(NativeResultAccessors, RecordsWithoutPayloadGiveNoDataPointer) {
    // An empty value counts as having no payload: value_result({}) answers a null pointer and
    // length 0, just like the absent and done records. Only the status and kind can tell these
    // apart.
    NativeResult records[] = {absent_result(), done_result(), value_result({})};
    for (NativeResult& record : records) {
        // These records live on the test's stack and are only lent to the accessors, so they must
        // not go to quorvelin_client_result_free.
        EXPECT_EQ(quorvelin_client_result_data(&record), nullptr);
        EXPECT_EQ(quorvelin_client_result_data_length(&record), 0u);
    }
    NativeResult value = value_result({'a', 'b', 'c'});
    // The accessor returns the address of the record's own buffer, not a copy, so the pointer is
    // good only while the record lives and its data is not changed.
    EXPECT_EQ(quorvelin_client_result_data(&value), value.data.data());
    EXPECT_EQ(quorvelin_client_result_data_length(&value), 3u);
}

// The one-call read must answer exactly what the five accessors answer, for every shape of
// record (NULL, empty data, a value, a failure's text), and accept a NULL `out`.
TEST(NativeResultAccessors, ReadInOneCallAgreesWithEachAccessor) {
    // The order matters at the end of the test, where the timeout record is picked out by index 4.
    NativeResult records[] = {absent_result(), done_result(), value_result({}),
                              value_result({'a', 'b', 'c'}),
                              client_error_result(ce::Timeout{core::Operation::Get})};
    // The null record goes first, then pointers into the array above. The array must not be moved
    // or go out of scope while these are in use.
    std::vector<const NativeResult*> subjects = {nullptr};
    for (const NativeResult& record : records)
        subjects.push_back(&record);
    for (const NativeResult* record : subjects) {
        // Each field starts with a value that no record here should give, and data starts
        // non-null, so a field the call leaves unwritten shows up as a mismatch. For the null
        // record this proves that data is really set to null and the length to 0.
        QuorvelinNativeResultFields fields{.status = 99,
                                           .kind = 99,
                                           .error_category = 99,
                                           .cause_category = 99,
                                           .data = reinterpret_cast<const std::uint8_t*>("x"),
                                           .data_len = 99};
        // The return value repeats the status, so a caller can branch on it without looking into
        // the struct.
        EXPECT_EQ(quorvelin_client_result_read(record, &fields),
                  quorvelin_client_result_status(record));
        expect_triple(record, fields.status, fields.kind, fields.error_category);
        EXPECT_EQ(fields.data, quorvelin_client_result_data(record));
        EXPECT_EQ(fields.data_len, quorvelin_client_result_data_length(record));
        // With no struct to fill, the call must still return the status, for the null record as
        // well.
        EXPECT_EQ(quorvelin_client_result_read(record, nullptr),
                  quorvelin_client_result_status(record));
    }
    QuorvelinNativeResultFields failed{};
    // The loop only compares the two ways of reading with each other, which would pass if both
    // gave the wrong text. This compares the bytes with the formatter's own output.
    quorvelin_client_result_read(&records[4], &failed);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(failed.data), failed.data_len),
              core::fmt_client_error(ce::Timeout{core::Operation::Get}));
}

TEST(NativeResultAccessors, IncompatibleServerIsANewProtocolFailureEachCall) {
    OwnedResult first(quorvelin_client_result_incompatible_server());
    OwnedResult second(quorvelin_client_result_incompatible_server());
    ASSERT_NE(first, nullptr);
    // Both records are owned here and freed separately, so the pointers have to differ: one shared
    // record would be freed twice.
    EXPECT_NE(first.get(), second.get());
    expect_triple(first.get(), QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                  QUORVELIN_ERROR_CATEGORY_PROTOCOL);
    EXPECT_EQ(accessor_text(first.get()),
              "incompatible server Vesk 0 namespace; expected namespace ID 1");
    EXPECT_EQ(accessor_text(second.get()), accessor_text(first.get()));
    EXPECT_EQ(quorvelin_client_result_take_client(first.get()), nullptr);
}

// A client whose stand-in worker waits for the stop flag, as the real worker's loop does
// between jobs, and records that it ended.
struct StandInClient {
    // The client owns the worker thread once stand_in_client has moved it in, so destroying this
    // pointer is what ends the worker.
    std::unique_ptr<NativeClient> client;
    // Shared with the worker's lambda, so a test can still read it after the client and its thread
    // are gone.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Builds a real NativeClient around a thread that takes no jobs. The stop flag, state and queue
// come first because the thread captures the flag and the queue's receiving end when it starts,
// and the client is then given the same flag.
StandInClient stand_in_client() {
    StandInClient made;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<std::atomic<std::uint32_t>>(QUORVELIN_CONNECTION_STATE_CONNECTED);
    auto [sender, receiver] = runtime::make_job_queue<WorkerJob>(WORKER_QUEUE_CAPACITY);
    // The lambda takes over the receiver, though it never reads from it, so the queue keeps its
    // receiving end for as long as the worker runs.
    auto thread = runtime::NamedThread::start(
        "quorvelin-client", [stop, ended = made.ended, receiver = std::move(receiver)]() mutable {
            // The stop sequence sets the flag without a notification, as the worker polls it.
            while (!stop->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Stored last, after the loop has seen the stop flag, so a true value means that the
            // worker was told to stop and got to its end.
            ended->store(true);
        });
    EXPECT_TRUE(thread.has_value());
    // The client gets copies of the stop and state pointers, so it shares those atomics with
    // whoever else holds them; the thread and the sender are moved in and belong to it alone.
    made.client = std::make_unique<NativeClient>(std::move(*thread), std::move(sender),
                                                 core::new_request_budget(1024), stop, state,
                                                 core::TimeoutDuration{});
    return made;
}

TEST(NativeResultClient, TakeClientOnceThenFreeingTheRecordLeavesItRunning) {
    StandInClient made = stand_in_client();
    // Kept as a plain address for comparison only, since the owning pointer is moved into the
    // record on the next line.
    NativeClient* expected = made.client.get();
    OwnedResult result = to_caller(connected_result(std::move(made.client)));
    expect_triple(result.get(), QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_CONNECTED,
                  QUORVELIN_ERROR_CATEGORY_NONE);
    EXPECT_EQ(quorvelin_client_result_data(result.get()), nullptr);

    // Taking the client passes ownership to the caller, so it goes straight into a unique_ptr. The
    // record is left without one, which is why the second take answers null.
    std::unique_ptr<NativeClient> taken(quorvelin_client_result_take_client(result.get()));
    EXPECT_EQ(taken.get(), expected);
    EXPECT_EQ(quorvelin_client_result_take_client(result.get()), nullptr);
    result.reset();
    // The record is already freed here. Had it kept any hold on the client, the worker would have
    // been stopped and this flag set.
    EXPECT_FALSE(made.ended->load());
    EXPECT_EQ(taken->connection_state->load(), QUORVELIN_CONNECTION_STATE_CONNECTED);
    taken.reset();
    // Read at once, with no wait, so it holds only if destroying the client does not return before
    // the worker has finished.
    EXPECT_TRUE(made.ended->load());
}

TEST(NativeResultClient, FreeingARecordThatHoldsItsClientStopsTheWorkerFirst) {
    StandInClient made = stand_in_client();
    // Copies the shared pointer before the client is moved away; the client no longer exists when
    // the state is read at the end.
    auto state = made.client->connection_state;
    // Held raw rather than as an OwnedResult, because the explicit free on the next line is the
    // step under test and a deleter would free the record again.
    NativeResult* result = release_to_caller(connected_result(std::move(made.client)));
    quorvelin_client_result_free(result);
    // Both checks follow the free directly: the worker has ended and the state reads closed by the
    // time the call returns, so no polling is needed.
    EXPECT_TRUE(made.ended->load());
    EXPECT_EQ(state->load(), QUORVELIN_CONNECTION_STATE_CLOSED);
}

// ---- structured results ----

JsonValue sample_document() {
    // Members go in as b, a, c, while SAMPLE_TEXT has them as a, b, c, so a match also proves that
    // keys come out sorted. The string holds a quote to exercise escaping, and the array mixes a
    // number, a boolean and null.
    JsonValue::Object members;
    members.push_back({"b", JsonValue::array({})});
    members.push_back({"a", JsonValue::string("x\"y")});
    JsonValue::Array items;
    items.push_back(JsonValue::number(1));
    items.push_back(JsonValue::boolean(true));
    items.push_back(JsonValue::null());
    members.push_back({"c", JsonValue::array(std::move(items))});
    return JsonValue::object(std::move(members));
}
// These are 37 bytes, with the backslash counted. The limit and budget tests below use its size as
// the exact charge, so a change to sample_document has to be made here too.
constexpr std::string_view SAMPLE_TEXT = R"({"a":"x\"y","b":[],"c":[1,true,null]})";

// Counts the innermost empty array as level one, so the loop starts at 1 and adds depth - 1
// wrappers: a depth of 3 gives [[[]]].
JsonValue nested_arrays(std::size_t depth) {
    JsonValue value = JsonValue::array({});
    for (std::size_t i = 1; i < depth; ++i) {
        JsonValue::Array outer;
        outer.push_back(std::move(value));
        value = JsonValue::array(std::move(outer));
    }
    return value;
}

// Unwraps two layers, the client error and then the value error inside it. If either is of another
// kind, the test is marked failed and a default limit is returned, so the caller's comparison goes
// on without reading through null.
ve::ResourceLimit value_limit_of(const ClientError& error) {
    const auto* value = error.get_if<ce::Value>();
    EXPECT_NE(value, nullptr);
    const auto* limit = value == nullptr ? nullptr : value->error.get_if<ve::ResourceLimit>();
    EXPECT_NE(limit, nullptr);
    return limit == nullptr ? ve::ResourceLimit{} : *limit;
}

TEST(StructuredValueResult, SuccessKeepsItsReservationsUntilTheRecordIsFreed) {
    // 1 << 20 is 1,048,576 bytes, far more than the text needs, so the budget cannot be what
    // refuses this document.
    auto budget = core::new_request_budget(1 << 20);
    auto built = structured_value_result(sample_document(), budget, {});
    ASSERT_TRUE(built.has_value());
    OwnedResult result = to_caller(std::move(*built));
    expect_triple(result.get(), QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE,
                  QUORVELIN_ERROR_CATEGORY_NONE);
    EXPECT_EQ(accessor_text(result.get()), SAMPLE_TEXT);
    // The pieces are held as one reservation, exactly the text.
    ASSERT_EQ(result->budget_reservations.size(), 1u);
    EXPECT_EQ(result->budget_reservations[0].bytes(), SAMPLE_TEXT.size());
    // The budget's total agrees with the record's single reservation at 37 bytes, so nothing used
    // while building the text is still charged. Freeing the record brings the total back to 0.
    EXPECT_EQ(budget->reserved(), SAMPLE_TEXT.size());
    result.reset();
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(StructuredValueResult, AbsentValueIsTheAbsentRecord) {
    auto budget = core::new_request_budget(16);
    auto built = structured_value_result(std::nullopt, budget, {});
    ASSERT_TRUE(built.has_value());
    expect_triple(&*built, QUORVELIN_RESULT_STATUS_NOT_FOUND, QUORVELIN_RESULT_KIND_NOT_FOUND,
                  QUORVELIN_ERROR_CATEGORY_NONE);
    // Only the test's own pointer is left, so an absent record keeps no share of the budget alive
    // and has nothing to release.
    EXPECT_EQ(budget.use_count(), 1);
}

TEST(StructuredValueResult, ExpandedPayloadLimitIsInclusive) {
    core::ValueCodecLimits limits;
    // Set to 37, the exact length of the text. The document must still be accepted, which shows
    // that the limit is the largest size allowed and not the first one refused.
    limits.max_expanded_payload_bytes = SAMPLE_TEXT.size();
    auto budget = core::new_request_budget(1 << 20);
    auto exact = structured_value_result(sample_document(), budget, limits);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->data.size(), SAMPLE_TEXT.size());
    exact = structured_value_result(std::nullopt, budget, limits);  // releases the text

    // One byte less: the closing brace would carry the total to the full length.
    limits.max_expanded_payload_bytes = SAMPLE_TEXT.size() - 1;
    // With the limit at 36, everything before the closing brace fits. The brace makes 37, so the
    // error reports a limit of 36 and an attempted total of 37.
    auto refused = structured_value_result(sample_document(), budget, limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(value_limit_of(refused.error()),
              (ve::ResourceLimit{core::ValueLimitKind::ExpandedPayloadBytes, SAMPLE_TEXT.size() - 1,
                                 SAMPLE_TEXT.size()}));
    // Zero needs two things: the accepted result was overwritten above, giving back its 37 bytes,
    // and the refused attempt returned whatever it had charged before it stopped.
    EXPECT_EQ(budget->reserved(), 0u);
    // Although the cause is a limit, the record answers as a failed value error and not as a
    // rejection with the resource limit category, as the "value limit" row of the mapping table
    // also expects.
    auto record = to_caller(client_error_result(std::move(refused.error())));
    expect_triple(record.get(), QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                  QUORVELIN_ERROR_CATEGORY_VALUE);
}

TEST(StructuredValueResult, BudgetRefusalNamesItsLimitAndReleasesWhatWasCharged) {
    auto budget = core::new_request_budget(64);
    // The reservation has to stay in scope to the end of the test: it leaves 24 of the 64 bytes
    // free and is the 40 that must remain at the last check.
    auto other = core::try_reserve_request_budget(budget, 40);  // someone else's bytes
    ASSERT_TRUE(other.has_value());
    JsonValue::Array items;
    items.push_back(JsonValue::string(std::string(30, 'z')));
    // The opening bracket and quote bring the total from 40 to 42, leaving 22 bytes. The run of 30
    // cannot fit, and the error names the budget's whole size, 64, with the 30 bytes asked for,
    // not the sum of 72.
    auto refused = structured_value_result(JsonValue::array(std::move(items)), budget, {});
    ASSERT_FALSE(refused.has_value());
    // "[" and the opening quote fit; the 30-byte run does not.
    EXPECT_EQ(value_limit_of(refused.error()),
              (ve::ResourceLimit{core::ValueLimitKind::ExpandedPayloadBytes, 64, 30}));
    // The two bytes charged for the bracket and quote are back, while the other holder's 40 are
    // untouched.
    EXPECT_EQ(budget->reserved(), 40u);
}

TEST(StructuredValueResult, DepthLimitRefusesEvenShortText) {
    core::ValueCodecLimits limits;
    limits.max_structured_depth = 3;
    auto budget = core::new_request_budget(1 << 20);
    // Three levels are exactly at the limit and pass. The result is a temporary that dies with
    // this statement, so its bytes are back in the budget before the final check for zero.
    ASSERT_TRUE(structured_value_result(nested_arrays(3), budget, limits).has_value());
    auto refused = structured_value_result(nested_arrays(4), budget, limits);
    ASSERT_FALSE(refused.has_value());
    // The text [[[[]]]] is only 8 bytes, so size cannot be the reason for the refusal. The error
    // uses the StructuredValue kind and gives depths, 3 allowed and 4 reached, not byte counts.
    EXPECT_EQ(value_limit_of(refused.error()),
              (ve::ResourceLimit{core::ValueLimitKind::StructuredValue, 3, 4}));
    EXPECT_EQ(budget->reserved(), 0u);
}

}  // namespace
}  // namespace quorvelin::native::test
