// The asynchronous submissions against a client whose queue the test drains itself: what
// each refusal answers, what the queued job carries, and what a send that cannot happen
// leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "native/async_test_support.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/jobs/input_room.hpp"

namespace quorvelin::native::test {
namespace {

// Submits through the exported calls to a HandDrainedClient, where the test plays the worker: it
// takes jobs with next_job(), inspects them and may answer through their reply. A refused
// submission still yields a handle, one that is Ready at once, and leaves no job and no
// reservation of its own behind. An accepted one stays Pending, and its job owns the input
// reservation until it is destroyed. The last tests fill the queue to capacity and then destroy
// its receiving end, to see how a failed send is reported. Argument errors share the Record built
// here and differ only in their text.
Record invalid(std::string text) {
    return {3, 0, 1, std::move(text)};
}

// A refused submission: Ready at once, its failure handed out once.
void expect_refused(NativeRequest* raw_request, const Record& expected) {
    // Takes ownership of the raw handle. The poll has to come first, because the first wait
    // consumes the failure and the second must then find nothing.
    RequestPtr request(raw_request);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(quorvelin_client_request_poll(request.get()), kReady);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), expected);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), kAlreadyConsumed);
}

// Borrows the vector's memory, so the vector must outlive the call that reads the field. With
// present set to false the pointer and length remain valid, which makes the flag the only thing
// wrong.
QuorvelinStructuredField structured_field(const std::vector<std::uint8_t>& bytes,
                                          bool present = true) {
    return {bytes.data(), bytes.size(), static_cast<std::uint8_t>(present ? 1 : 0)};
}

TEST(AsyncSubmission, ANullClientOrAnUnknownCodeIsRefusedBeforeAnythingElse) {
    const Record null_client = invalid("client pointer must not be null");
    // The call is wrong in several other ways, with an unsupported code and a null key said to be
    // 5 bytes long, so the answer shows that the client pointer is checked first.
    expect_refused(quorvelin_client_execute_async(nullptr, 10, 9, nullptr, 5, nullptr, 0, 7, 0, 0),
                   null_client);
    expect_refused(quorvelin_client_execute_raw_async(nullptr, 2, nullptr, 0, nullptr, 0, 0, 0, 0),
                   null_client);
    expect_refused(
        quorvelin_client_execute_with_options_async(nullptr, 2, 0, nullptr, 0, nullptr, 0, 0, 0),
        null_client);
    expect_refused(quorvelin_client_execute_structured_fields_async(nullptr, 10, nullptr, 0),
                   null_client);

    HandDrainedClient c;
    // 22 and 0xFFFFFF00 sit right beside codes that are accepted: 21 and 0xFFFFFF01 are both
    // queued by a later test.
    for (const std::uint32_t code : {0u, 10u, 15u, 22u, 0xFFFFFF00u}) {
        const Record unsupported = invalid("unsupported operation " + std::to_string(code));
        expect_refused(quorvelin_client_execute_async(c.client.get(), code, 0, nullptr, 0, nullptr,
                                                      0, 0, 0, 0),
                       unsupported);
        // The null fields and the count of 0 would be errors too, so this text shows that the code
        // is looked at before them.
        expect_refused(
            quorvelin_client_execute_structured_fields_async(c.client.get(), code, nullptr, 0),
            unsupported);
    }
    EXPECT_FALSE(c.next_job());
}

TEST(AsyncSubmission, ExecuteArgumentsAreCheckedLikeTheSynchronousCalls) {
    HandDrainedClient c;
    // One byte over the limit of 32 that the expected text names.
    const std::vector<std::uint8_t> long_id(33, 7);
    const std::uint8_t one = 1;
    struct Case {
        NativeRequest* request;
        Record expected;
    };
    // The submissions run while this array is built, and each entry holds a raw handle until
    // expect_refused takes it over. Each call has one thing wrong, so the text identifies the
    // check that refused it.
    const Case cases[] = {
        {quorvelin_client_execute_raw_async(c.client.get(), 2, long_id.data(), 33, nullptr, 0, 0, 0,
                                            0),
         invalid("item_id must contain at most 32 bytes, got 33")},
        {quorvelin_client_execute_async(c.client.get(), 2, 0, &one, 1, &one, 1, 0, 0, 0),
         invalid("operation does not accept a value")},
        {quorvelin_client_execute_async(c.client.get(), 2, 0, nullptr, 5, nullptr, 0, 0, 0, 0),
         invalid("application_key pointer is null for 5 bytes")},
        {quorvelin_client_execute_async(c.client.get(), 2, 3, &one, 1, nullptr, 0, 0, 0, 0),
         invalid("unsupported key specification 3")},
        {quorvelin_client_execute_async(c.client.get(), 2, 0, &one, 1, nullptr, 0, 1, 0, 0),
         invalid("SET options require a SET operation")},
        {quorvelin_client_execute_with_options_async(c.client.get(), 3, 0, &one, 1, &one, 1, 0x08,
                                                     0),
         invalid("SET TTL is required by ExplicitTtl")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected.text);
        expect_refused(k.request, k.expected);
    }
    EXPECT_FALSE(c.next_job());
    EXPECT_EQ(c.budget->reserved(), 0u);
}

TEST(AsyncSubmission, InputsTheBudgetCannotHoldAreRefusedAndNothingStaysReserved) {
    // The second argument limits the budget to 4 bytes, less than the 8-byte value alone.
    HandDrainedClient c(60'000, 4);
    const std::vector<std::uint8_t> value(8, 1);
    const std::uint8_t key = 'k';
    RequestPtr request(
        quorvelin_client_execute_async(c.client.get(), 3, 0, &key, 1, value.data(), 8, 0, 0, 0));
    const Record got = take_record(quorvelin_client_request_wait(request.get(), 0));
    EXPECT_EQ(got.category, 1u);
    // Only the prefix is compared, which leaves the budget's own wording after it free to change.
    EXPECT_TRUE(got.text.starts_with("FFI input admission failed: ")) << got.text;
    EXPECT_EQ(c.budget->reserved(), 0u);
    EXPECT_FALSE(c.next_job());
}

TEST(AsyncSubmission, StructuredFieldsAreCountedThenCopied) {
    HandDrainedClient c;
    const std::vector<std::uint8_t> key{0x61, 'k'};
    const QuorvelinStructuredField one_field[] = {structured_field(key)};
    const QuorvelinStructuredField two_fields[] = {structured_field(key), structured_field(key)};
    const QuorvelinStructuredField absent_key[] = {structured_field(key, false)};
    const QuorvelinStructuredField absent_value[] = {structured_field(key),
                                                     structured_field(key, false)};
    // Marked present with a length of 3 but no memory behind it, so it must be refused without
    // being read.
    const QuorvelinStructuredField null_data[] = {{nullptr, 3, 1}};
    NativeClient* client = c.client.get();
    struct Case {
        std::uint32_t operation;
        const QuorvelinStructuredField* fields;
        std::size_t count;
        std::string text;
    };
    // Codes 1, 16 and 0xFFFFFF01 get a text of their own here, while 0 or 10 is answered as an
    // unsupported operation. For the three accepted codes the count, the pointer and the fields
    // come into play: DELETE with a null pointer and a count of 1 has the right count, so the
    // pointer is what gets reported.
    const Case cases[] = {
        {1, one_field, 1,
         "structured asynchronous ABI currently accepts only GET, SET, and DELETE"},
        {16, one_field, 1,
         "structured asynchronous ABI currently accepts only GET, SET, and DELETE"},
        {0xFFFFFF01u, one_field, 1,
         "structured asynchronous ABI currently accepts only GET, SET, and DELETE"},
        // A count of 0 is reported before the missing pointer.
        {2, nullptr, 0, "structured get requires exactly 1 fields, got 0"},
        {4, nullptr, 1, "structured operation fields pointer must not be null"},
        {3, one_field, 1, "structured set requires exactly 2 fields, got 1"},
        {2, two_fields, 2, "structured get requires exactly 1 fields, got 2"},
        {4, two_fields, 2, "structured delete requires exactly 1 fields, got 2"},
        {2, absent_key, 1, "structured canonical key field must be present"},
        {3, absent_value, 2, "structured structured value field must be present"},
        {4, null_data, 1, "canonical key pointer is null for 3 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        expect_refused(quorvelin_client_execute_structured_fields_async(client, k.operation,
                                                                        k.fields, k.count),
                       invalid(k.text));
    }
    EXPECT_FALSE(c.next_job());
}

// Lengths no buffer has are refused by their size, with the operation's own errors, and
// never read.
TEST(AsyncSubmission, StructuredFieldsLongerThanTheirLimitsAreRefusedUncopied) {
    HandDrainedClient c;
    // Just one real byte stands behind this length, so a copy or a read past the first byte would
    // leave the buffer. The refusal has to rest on the length alone.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    const std::vector<std::uint8_t> key{0x61, 'k'};
    const std::uint8_t byte = 1;
    const QuorvelinStructuredField huge_key[] = {{&byte, kHuge, 1}};
    const QuorvelinStructuredField huge_value[] = {structured_field(key), {&byte, kHuge, 1}};
    // Building the expected text with the library's own formatter pins the kind of error and its
    // numbers, here a key limit of 1,048,576 bytes, without fixing the wording.
    const std::string key_text = core::fmt_client_error(
        core::client_error_from_key_error(core::key_errors::TooLarge{kHuge, 1'048'576}));
    const std::string value_text = core::fmt_client_error(core::client_error_from_value_error(
        core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
            value::StructuredValueLimitKind::Bytes, 67'108'864, kHuge}}));
    // GET and DELETE take only a key, so they cover the key limit; the SET below has a valid key
    // and reaches the value limit.
    for (const std::uint32_t operation : {2u, 4u}) {
        expect_refused(quorvelin_client_execute_structured_fields_async(c.client.get(), operation,
                                                                        huge_key, 1),
                       Record{3, 0, QUORVELIN_ERROR_CATEGORY_KEY, key_text});
    }
    expect_refused(
        quorvelin_client_execute_structured_fields_async(c.client.get(), 3, huge_value, 2),
        Record{3, 0, QUORVELIN_ERROR_CATEGORY_VALUE, value_text});
    EXPECT_FALSE(c.next_job());
}

TEST(AsyncSubmission, TheQueuedExecuteJobCarriesTheConvertedRequestAndItsAdmission) {
    HandDrainedClient c;
    const std::vector<std::uint8_t> value{'v', 'a', 'l'};
    const std::uint8_t key = 'k';
    // SET of the text key "k", if-absent, 5 s TTL.
    RequestPtr request(quorvelin_client_execute_async(c.client.get(), 3, QUORVELIN_KEY_SPEC_TEXT,
                                                      &key, 1, value.data(), 3, 1, 1, 5000));
    EXPECT_EQ(quorvelin_client_request_poll(request.get()), kPending);
    auto job = c.next_job();
    ASSERT_TRUE(job);
    // get_if returns null for another kind of job, so the assertion below has to stop the test
    // before the pointer is used.
    auto* execute = std::get_if<AsyncExecuteJob>(&job->payload);
    ASSERT_NE(execute, nullptr);
    EXPECT_EQ(job->tag(), 3);
    EXPECT_FALSE(execute->raw);
    EXPECT_EQ(execute->operation, 3u);
    // The caller passed the single byte 'k' with a text specification; the job carries the
    // converted two-byte key.
    EXPECT_EQ(execute->key, (std::vector<std::uint8_t>{0x61, 'k'}));
    EXPECT_EQ(execute->value, value);
    EXPECT_EQ(execute->set_options,
              (core::SetOptions{.ttl_milliseconds = 5000,
                                .condition = core::SetCondition::IfAbsent,
                                .expiration_mode = core::ExpirationMode::ExplicitTtl}));
    // The charge counts the bytes the caller gave, 1 of key and 3 of value, plus a fixed room. The
    // converted key is two bytes long, yet it does not make this 5.
    EXPECT_EQ(execute->input_reservation.bytes(), 4u + ITEM_REQUEST_ROOM);
    EXPECT_EQ(c.budget->reserved(), 4u + ITEM_REQUEST_ROOM);
    EXPECT_TRUE(execute->admission->mutation);
    EXPECT_EQ(execute->admission->load(), AdmissionState::Queued);
    // Handle and job share one admission object; that is how a cancel through the handle becomes
    // visible to whoever runs the job.
    EXPECT_EQ(execute->admission, request->admission);

    // The test answers as the worker would.
    ASSERT_TRUE(execute->reply.send(set_outcome_result(core::SetOutcome::Created)));
    // The job owns the reservation, so it must be destroyed before the budget can read zero. The
    // record already sent outlives it and is collected below.
    job.reset();
    EXPECT_EQ(c.budget->reserved(), 0u);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), (Record{2, 4, 0, ""}));
}

TEST(AsyncSubmission, MutationFlagAndKeyHandlingFollowTheCall) {
    HandDrainedClient c;
    const std::vector<std::uint8_t> id{1, 2, 3};
    const std::vector<std::uint8_t> key{0x61, 'k'};
    const QuorvelinStructuredField one[] = {structured_field(key)};
    const QuorvelinStructuredField two[] = {structured_field(key), structured_field(id)};
    struct Case {
        NativeRequest* request;
        std::uint8_t tag;
        bool mutation;
        std::vector<std::uint8_t> key;
    };
    NativeClient* client = c.client.get();
    // All eight submissions run while this array is built, so their jobs wait on the queue
    // together. The loop relies on next_job() returning them in the same order; otherwise a job
    // would be compared with another case's expectations.
    const Case cases[] = {
        // Raw: the item ID as given, whatever the code, kept as the ID itself.
        {quorvelin_client_execute_raw_async(client, 4, id.data(), 3, nullptr, 0, 0, 0, 0), 3, true,
         id},
        {quorvelin_client_execute_raw_async(client, 20, id.data(), 3, nullptr, 0, 0, 0, 0), 3,
         false, id},
        {quorvelin_client_execute_with_options_async(client, 21, QUORVELIN_KEY_SPEC_BYTES,
                                                     id.data(), 3, id.data(), 3, 0, 0),
         3,
         true,
         {0x43, 1, 2, 3}},
        // Codes without an application key skip the conversion; none of them mutates.
        {quorvelin_client_execute_async(client, 6, 9, nullptr, 0, nullptr, 0, 0, 0, 0),
         3,
         false,
         {}},
        {quorvelin_client_execute_async(client, 0xFFFFFF01u, 0, nullptr, 0, nullptr, 0, 0, 0, 0),
         3,
         false,
         {}},
        {quorvelin_client_execute_structured_fields_async(client, 2, one, 1), 4, false, key},
        {quorvelin_client_execute_structured_fields_async(client, 3, two, 2), 4, true, key},
        {quorvelin_client_execute_structured_fields_async(client, 4, one, 1), 4, true, key},
    };
    for (const Case& k : cases) {
        RequestPtr request(k.request);
        EXPECT_EQ(quorvelin_client_request_poll(request.get()), kPending);
        auto job = c.next_job();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->tag(), k.tag);
        // The lambda is instantiated for each job type the variant can hold. The if constexpr
        // branches keep it compiling for types without these members, and a job of another kind
        // fails the test at run time.
        std::visit(
            [&](auto& payload) {
                using Job = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<Job, AsyncExecuteJob>) {
                    // A raw job keeps its id in item_id and leaves key empty, while other execute
                    // jobs carry the converted key. The comparison picks the one that applies.
                    const auto id_bytes = payload.item_id.bytes();
                    EXPECT_EQ(
                        payload.raw ? std::vector(id_bytes.begin(), id_bytes.end()) : payload.key,
                        k.key);
                    if (payload.raw) {
                        EXPECT_TRUE(payload.key.empty());
                    }
                    EXPECT_EQ(payload.admission->mutation, k.mutation);
                } else if constexpr (std::is_same_v<Job, AsyncStructuredFieldsJob>) {
                    EXPECT_EQ(payload.canonical_key, k.key);
                    // The SET case passed `id` as its second field; GET and DELETE passed only a
                    // key, so their value must be empty.
                    EXPECT_EQ(payload.value,
                              payload.operation == 3 ? id : std::vector<std::uint8_t>{});
                    EXPECT_EQ(payload.admission->mutation, k.mutation);
                } else {
                    ADD_FAILURE() << "unexpected job kind";
                }
            },
            job->payload);
    }
}

TEST(AsyncSubmission, ADeadlineBeyondTheClockAnswersAtOnceAndQueuesNothing) {
    // Adding the largest 64-bit number of milliseconds to the current time gives a deadline the
    // clock cannot represent, so the failure comes before the job is sent.
    HandDrainedClient c(std::numeric_limits<std::uint64_t>::max());
    const std::uint8_t key = 'k';
    RequestPtr request(
        quorvelin_client_execute_async(c.client.get(), 2, 0, &key, 1, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(quorvelin_client_request_poll(request.get()), kReady);
    // Checked before the wait, to show that the reservation is given back by the refusal itself
    // and not by collecting the record.
    EXPECT_EQ(c.budget->reserved(), 0u);
    EXPECT_FALSE(c.next_job());
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)),
              (Record{3, 0, 3, "client request timeout exceeds the platform clock range"}));
    // Answered: a later wait says so.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), kAlreadyConsumed);
}

TEST(AsyncSubmission, AQueueThatStaysFullOrHasNoWorkerRejectsTheRequest) {
    // Nothing drains this queue, so a submission that finds it full waits until its deadline. A
    // timeout of 1 ms keeps that wait short.
    HandDrainedClient c(1);
    const std::uint8_t key = 'k';
    auto submit = [&] {
        return RequestPtr(
            quorvelin_client_execute_async(c.client.get(), 2, 0, &key, 1, nullptr, 0, 0, 0, 0));
    };
    std::vector<RequestPtr> queued;
    // Fills the queue exactly: the last of these must still be accepted, and the next submission
    // must not.
    for (std::uint64_t i = 0; i < WORKER_QUEUE_CAPACITY; ++i) {
        queued.push_back(submit());
        ASSERT_EQ(quorvelin_client_request_poll(queued.back().get()), kPending);
    }
    // Each queued request holds its 1-byte key and the room beside it.
    const std::uint64_t held = WORKER_QUEUE_CAPACITY * (1 + ITEM_REQUEST_ROOM);
    EXPECT_EQ(c.budget->reserved(), held);
    // This call waits inside the submission and returns a handle that is already Ready. Its own
    // reservation is undone, so the budget stays at what the queued jobs hold.
    RequestPtr full = submit();
    EXPECT_EQ(quorvelin_client_request_poll(full.get()), kReady);
    EXPECT_EQ(c.budget->reserved(), held);
    EXPECT_EQ(
        take_record(quorvelin_client_request_wait(full.get(), 0)),
        (Record{6, 0, 11,
                "client worker queue deadline exceeded: timed out waiting on send operation"}));

    // The worker goes away: its queued jobs are dropped unrun, and nothing more is taken.
    c.jobs.reset();
    EXPECT_EQ(c.budget->reserved(), 0u);
    for (const RequestPtr& request : queued)
        EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), kChannelClosed);
    // The client itself is still alive. Only the end of the text tells this failure from the full
    // queue, since the numeric fields are the same.
    RequestPtr gone = submit();
    EXPECT_EQ(take_record(quorvelin_client_request_wait(gone.get(), 0)),
              (Record{6, 0, 11,
                      "client worker queue deadline exceeded: sending on a disconnected channel"}));
    EXPECT_EQ(c.budget->reserved(), 0u);
}

// The submission that never waits: a full queue refuses at once, by fields of its own and
// with nothing reserved, and takes the request again once the worker has made room.
TEST(AsyncSubmission, TheTryingSubmissionRefusesAFullQueueAtOnce) {
    // The long timeout matters: a submission that waited for room would block for up to a minute
    // and overrun the 5-second bound checked below.
    HandDrainedClient c(60'000);
    const std::uint8_t key = 'k';
    const std::vector<std::uint8_t> value(1000, 1);
    auto submit = [&](std::uint32_t operation) {
        // A GET that carries a value is refused for that reason alone, so the value is passed only
        // with SET.
        const bool set = operation == QUORVELIN_OPERATION_SET;
        return RequestPtr(quorvelin_client_execute_with_options_try_async(
            c.client.get(), operation, 0, &key, 1, set ? value.data() : nullptr,
            set ? value.size() : 0, 0, 0));
    };
    std::vector<RequestPtr> queued;
    for (std::uint64_t i = 0; i < WORKER_QUEUE_CAPACITY; ++i) {
        queued.push_back(submit(QUORVELIN_OPERATION_GET));
        ASSERT_EQ(quorvelin_client_request_poll(queued.back().get()), kPending);
    }
    // Taken with the queue full, as the level that both refused submissions must leave unchanged,
    // including the SET with its 1000-byte value.
    const std::uint64_t held = c.budget->reserved();
    const Record full{6, 0, 11, "client worker queue is full"};
    const auto start = std::chrono::steady_clock::now();
    // release() hands the handle over, because expect_refused wraps it in an owner of its own;
    // get() would free it twice.
    for (const std::uint32_t operation : {QUORVELIN_OPERATION_GET, QUORVELIN_OPERATION_SET})
        expect_refused(submit(operation).release(), full);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(c.budget->reserved(), held);

    // The returned job is a temporary and is destroyed at once, which frees exactly one slot. The
    // SET that follows takes that slot.
    ASSERT_TRUE(c.next_job());
    queued.push_back(submit(QUORVELIN_OPERATION_SET));
    EXPECT_EQ(quorvelin_client_request_poll(queued.back().get()), kPending);

    // With the receiving end gone, the trying submission answers with other fields than for a full
    // queue: status 3 and category 12 instead of 6 and 11. A caller can tell a lasting failure
    // from a passing one without reading the text.
    c.jobs.reset();
    expect_refused(
        submit(QUORVELIN_OPERATION_GET).release(),
        Record{3, 0, 12, "client worker queue is closed: sending on a disconnected channel"});
    // The handles in `queued` are still alive here, so the zero shows that the reservations
    // belonged to the dropped jobs and not to the handles.
    EXPECT_EQ(c.budget->reserved(), 0u);
}

}  // namespace
}  // namespace quorvelin::native::test
