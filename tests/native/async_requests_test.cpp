// Asynchronous requests through the exports against the test server, on both transports
// of a native client (QUIC and TLS over TCP, both on the readiness
// runtime). A request is held "queued" by keeping the worker inside a slow synchronous
// job, and "running" by a server delay on its own key; both are confirmed from the
// server's event log before the test acts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;
using testserver::Event;
using testserver::EventKind;
using testserver::Opcode;

// Drives the exported calls end to end: submit, poll, wait, cancel and free, with results compared
// as Records. The fixture connects one client per test, and its helpers submit requests, slow down
// chosen replies, and wait with a time limit for the server log, an admission or the budget to
// catch up. Tests of a cancel or a timeout first pin the job in a known place, then check the
// answer the caller gets, the state the admission settles in, and whether the server saw the
// write. The budget has to return to zero once jobs and records are gone.
constexpr std::uint64_t kLong = 30'000;
// The answer to a GET of a key that was not written, used as evidence that a withdrawn SET had no
// effect.
const Record kNotFound{1, 3, 0, ""};

class AsyncRequests : public NativeTransportTest {
  protected:
    void SetUp() override {
        NativeTransportTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code would go on to connect after a failed start.
        if (HasFatalFailure())
            return;
        client_ = connected();
        ASSERT_NE(client_, nullptr);
    }

    NativeClient* client() const { return client_.get(); }

    // An omitted value is an empty view, whose data() is null and whose length is 0; that is how
    // the reads here pass no value.
    RequestPtr raw_async(std::uint32_t operation, std::string_view id,
                         std::string_view value = {}) {
        return RequestPtr(quorvelin_client_execute_raw_async(
            client(), operation, bytes(id), id.size(), bytes(value), value.size(), 0, 0, 0));
    }
    Record raw_sync(std::uint32_t operation, std::string_view id, std::string_view value = {}) {
        return take_record(quorvelin_client_execute_raw(client(), operation, bytes(id), id.size(),
                                                        bytes(value), value.size(), 0, 0, 0));
    }

    // Holds every request of `id` at the server before it answers.
    void delay_replies_to(std::string_view id) {
        testserver::RequestFault fault;
        fault.match.key = bytes_of(id);
        fault.times = 0;
        // This is also the time a test has to act once the server has logged the request. If the
        // test thread stalled for longer, the job could complete and a cancel would find nothing
        // left to give up.
        fault.delay_before_header = 1500ms;
        server_->add_fault(fault);
    }

    // Looks at the log as it stands, without waiting. A false result means something only once the
    // job is known to be finished or dropped, so callers release the worker and wait for that
    // first.
    bool server_saw(Opcode opcode, std::string_view id) const {
        return std::ranges::any_of(server_->log().of_kind(EventKind::Request),
                                   [&](const Event& e) { return matches(e, opcode, id); });
    }
    // The assertion returns from this helper only, so after a timeout the test is marked failed
    // but its body carries on.
    void await_at_server(Opcode opcode, std::string_view id) const {
        ASSERT_TRUE(server_->log().wait_for(
            [&](const Event& e) { return e.kind == EventKind::Request && matches(e, opcode, id); },
            20s))
            << "the server never saw the request for " << id;
    }

    // Keeps the worker inside a synchronous SET until `release()`; the jobs sent meanwhile
    // stay on the queue.
    class BusyWorker {
      public:
        // The delay must be in place before the SET is sent, or the reply could come straight
        // back. Returning only after the server has logged the SET guarantees that the worker is
        // occupied when the test submits its own job.
        explicit BusyWorker(AsyncRequests& test) : test_(test) {
            test.delay_replies_to("busy");
            thread_ = std::jthread([this] { outcome_ = test_.raw_sync(3, "busy", "b"); });
            test.await_at_server(Opcode::Set, "busy");
        }
        // The join has to come before the read of outcome_, which the thread writes.
        Record release() {
            thread_.join();
            return outcome_;
        }

      private:
        AsyncRequests& test_;
        Record outcome_{};
        // Declared last so that it is destroyed first: if a test leaves without release(), the
        // jthread joins while outcome_ still exists.
        std::jthread thread_;
    };

    // Waits (bounded) for the worker side to settle the admission of `request`.
    static void await_admission(const RequestPtr& request, AdmissionState state) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (request->admission->load() != state) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Reservations come back when the job itself ends or is dropped, which may be after the caller
    // was answered, so a single immediate check would be a race.
    void await_budget_empty() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (client()->request_budget->reserved() != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }

  private:
    static const std::uint8_t* bytes(std::string_view text) {
        return reinterpret_cast<const std::uint8_t*>(text.data());
    }
    // Searches the raw request bytes for the id as a substring. Ids used with one opcode in a test
    // must therefore not contain each other: "slow" would also match a request for "slower".
    static bool matches(const Event& e, Opcode opcode, std::string_view id) {
        return e.opcode == opcode &&
               std::string(e.raw.begin(), e.raw.end()).find(id) != std::string::npos;
    }

    // Owned by the fixture, so it outlives the request handles held as locals in a test body.
    Client client_;
};

TEST_P(AsyncRequests, SubmitPollAndWaitEachOperationFamily) {
    RequestPtr set = raw_async(3, "item-1", "one");
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), kLong)), kCreatedRecord);

    RequestPtr get = raw_async(2, "item-1");
    // Polling does not consume the handle: it still reads READY after this loop, and the wait with
    // a timeout of 0 then collects the record.
    while (quorvelin_client_request_poll(get.get()) == QUORVELIN_REQUEST_STATE_PENDING)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quorvelin_client_request_poll(get.get()), QUORVELIN_REQUEST_STATE_READY);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(get.get(), 0)), (Record{0, 2, 0, "one"}));
    EXPECT_EQ(take_record(quorvelin_client_request_wait(get.get(), 0)), kAlreadyConsumed);

    // A typed key and a structured value, through the envelope.
    const std::uint8_t key[] = {'k'};
    RequestPtr typed = RequestPtr(
        quorvelin_client_execute_async(client(), 3, QUORVELIN_KEY_SPEC_TEXT, key, 1,
                                       reinterpret_cast<const std::uint8_t*>("v"), 1, 0, 0, 0));
    EXPECT_EQ(take_record(quorvelin_client_request_wait_mutation(typed.get(), kLong)),
              kCreatedRecord);

    const std::vector<std::uint8_t> canonical_key{0x61, 's'};
    const std::vector<std::uint8_t> cbor{0x82, 0x01, 0x02};  // [1, 2]
    const QuorvelinStructuredField key_field{canonical_key.data(), canonical_key.size(), 1};
    // One array serves all three operations: SET passes a count of 2 for key and value, while GET
    // and DELETE pass 1 and so hand over the key alone.
    const QuorvelinStructuredField fields[] = {key_field, {cbor.data(), cbor.size(), 1}};
    auto structured = [&](std::uint32_t operation, std::size_t count) {
        return RequestPtr(
            quorvelin_client_execute_structured_fields_async(client(), operation, fields, count));
    };
    RequestPtr put = structured(3, 2);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(put.get(), kLong)), kCreatedRecord);
    RequestPtr read = structured(2, 1);
    const Record read_back = take_record(quorvelin_client_request_wait(read.get(), kLong));
    EXPECT_EQ(read_back, (Record{0, 2, 0, std::string(cbor.begin(), cbor.end())}));
    RequestPtr remove = structured(4, 1);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(remove.get(), kLong)),
              (Record{2, 6, 0, ""}));
    EXPECT_EQ(client()->request_budget->reserved(), 0u);

    // A JSON read: once the caller holds the record, the budget holds exactly what the record
    // does, its text, and nothing of the job.
    const std::string json = R"({"a":[1,true]})";
    RequestPtr put_json = RequestPtr(quorvelin_client_execute_async(
        client(), QUORVELIN_OPERATION_SET_JSON, QUORVELIN_KEY_SPEC_TEXT, key, 1,
        reinterpret_cast<const std::uint8_t*>(json.data()), json.size(), 0, 0, 0));
    // The typed SET above already wrote the text key "k", so this write meets an existing item and
    // its outcome differs from kCreatedRecord.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(put_json.get(), kLong)),
              (Record{2, 5, 0, ""}));
    RequestPtr get_json = RequestPtr(
        quorvelin_client_execute_async(client(), QUORVELIN_OPERATION_GET_JSON,
                                       QUORVELIN_KEY_SPEC_TEXT, key, 1, nullptr, 0, 0, 0, 0));
    // The result is kept alive here because its reservations are what is measured; they are given
    // back when it is freed.
    ResultPtr text(quorvelin_client_request_wait(get_json.get(), kLong));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(record_of(*text), (Record{0, 2, 0, json}));
    // The JSON text is 14 bytes long, so the reservations must add up to 14 and the client's
    // budget must show the same 14.
    std::uint64_t held = 0;
    for (const auto& reservation : text->budget_reservations)
        held += reservation.bytes();
    EXPECT_EQ(held, json.size());
    EXPECT_EQ(client()->request_budget->reserved(), held);
    text.reset();
    EXPECT_EQ(client()->request_budget->reserved(), 0u);
}

TEST_P(AsyncRequests, ACancelWhileQueuedWithdrawsTheJobBeforeItRuns) {
    BusyWorker busy(*this);
    RequestPtr set = raw_async(3, "never-written", "x");
    // The input is charged when the job is submitted, before the worker has looked at it.
    EXPECT_GT(client()->request_budget->reserved(), 0u);
    EXPECT_EQ(quorvelin_client_request_cancel(set.get()), QUORVELIN_REQUEST_STATE_CANCELED);
    EXPECT_EQ(set->admission->load(), AdmissionState::Withdrawn);
    // The cancel itself supplied the answer, so a wait of 0 finds it while the worker is still
    // busy with the other job.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), 0)), kCanceled);
    EXPECT_EQ(busy.release(), kCreatedRecord);

    // The worker dropped the job unrun: the input bytes came back, and the server never
    // heard of it. The handle answered already.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), kLong)), kAlreadyConsumed);
    await_budget_empty();
    EXPECT_EQ(raw_sync(2, "never-written"), kNotFound);
    EXPECT_FALSE(server_saw(Opcode::Set, "never-written"));
}

TEST_P(AsyncRequests, AWaitMutationThatTimesOutWhileQueuedWithdrawsTheJob) {
    BusyWorker busy(*this);
    RequestPtr set = raw_async(3, "given-up", "x");
    // The job is still queued, so giving up moves it from Queued to Withdrawn. The caller can be
    // told of a plain timeout, because the SET is certain not to run.
    EXPECT_EQ(take_record(quorvelin_client_request_wait_mutation(set.get(), 0)), kWaitTimedOut);
    EXPECT_EQ(set->admission->load(), AdmissionState::Withdrawn);
    EXPECT_EQ(busy.release(), kCreatedRecord);
    // Unlike a cancel, the timeout left the handle unconsumed. The worker drops the job without
    // replying, and the next wait finds the channel closed.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), kLong)), kChannelClosed);
    EXPECT_FALSE(server_saw(Opcode::Set, "given-up"));
}

TEST_P(AsyncRequests, ACanceledRunningMutationStillRunsAndIsReportedUnknown) {
    delay_replies_to("slow");
    RequestPtr set = raw_async(3, "slow", "x");
    await_at_server(Opcode::Set, "slow");
    EXPECT_EQ(quorvelin_client_request_cancel(set.get()), QUORVELIN_REQUEST_STATE_CANCELED);
    // The request is already at the server and cannot be recalled, so a mutation is answered as
    // unknown, where a read in the same position is answered as canceled.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), 0)), kUnknownAfterCancel);
    // Answered: a later wait says so, and is never told to wait again.
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), 0)), kAlreadyConsumed);
    // Abandoned shows that the worker has finished with the delayed SET. Clearing the faults
    // afterwards spares the GET of the same key the delay.
    await_admission(set, AdmissionState::Abandoned);
    // ... although the SET took effect.
    server_->clear_faults();
    EXPECT_EQ(raw_sync(2, "slow"), (Record{0, 2, 0, "x"}));
}

TEST_P(AsyncRequests, ACanceledRunningReadIsReportedCanceledThoughItSucceeded) {
    // Written before the delay is installed, so that this SET is not held up as well.
    ASSERT_EQ(raw_sync(3, "slow", "x"), kCreatedRecord);
    delay_replies_to("slow");
    RequestPtr get = raw_async(2, "slow");
    await_at_server(Opcode::Get, "slow");
    EXPECT_EQ(quorvelin_client_request_cancel(get.get()), QUORVELIN_REQUEST_STATE_CANCELED);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(get.get(), 0)), kCanceled);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(get.get(), 0)), kAlreadyConsumed);
    // The late record has no taker, and whatever it and the job reserved must still be given back.
    await_budget_empty();
}

TEST_P(AsyncRequests, AWaitMutationThatTimesOutWhileRunningMakesTheOutcomeUnknown) {
    delay_replies_to("slow");
    RequestPtr set = raw_async(3, "slow", "x");
    await_at_server(Opcode::Set, "slow");
    EXPECT_EQ(take_record(quorvelin_client_request_wait_mutation(set.get(), 0)),
              kUnknownAfterTimeout);
    // Here the timeout is the final answer and consumes the handle, in contrast to a timeout while
    // queued.
    EXPECT_EQ(quorvelin_client_request_poll(set.get()), QUORVELIN_REQUEST_STATE_CONSUMED);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), 0)), kAlreadyConsumed);
}

TEST_P(AsyncRequests, ACancelAfterCompletionLeavesTheResultToBeCollected) {
    RequestPtr set = raw_async(3, "done", "x");
    // Without this wait the cancel could arrive before completion and win.
    await_admission(set, AdmissionState::Completed);
    // PENDING says that the cancel gave nothing up; the finished record stays in the handle for
    // the next wait.
    EXPECT_EQ(quorvelin_client_request_cancel(set.get()), QUORVELIN_REQUEST_STATE_PENDING);
    EXPECT_EQ(set->admission->load(), AdmissionState::Completed);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(set.get(), kLong)), kCreatedRecord);
}

TEST_P(AsyncRequests, AFreedRequestStillRuns) {
    {
        BusyWorker busy(*this);
        RequestPtr queued = raw_async(3, "freed-queued", "q");
        // Freeing a handle is not a cancel: the job stays on the queue and runs once the worker is
        // released.
        queued.reset();
        EXPECT_EQ(busy.release(), kCreatedRecord);
    }
    // Confirms that the SET whose handle is gone was really sent, before the second half begins.
    await_at_server(Opcode::Set, "freed-queued");

    delay_replies_to("freed-running");
    RequestPtr running = raw_async(3, "freed-running", "r");
    await_at_server(Opcode::Set, "freed-running");
    running.reset();
    // Its reservation goes back once the job ends and its record finds nobody.
    await_budget_empty();
    server_->clear_faults();
    EXPECT_EQ(raw_sync(2, "freed-queued"), (Record{0, 2, 0, "q"}));
    EXPECT_EQ(raw_sync(2, "freed-running"), (Record{0, 2, 0, "r"}));
}

INSTANTIATE_TEST_SUITE_P(Transports, AsyncRequests, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
