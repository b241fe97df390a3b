// Freeing a client while asynchronous requests are pending, on both worker transports: a
// request the worker admitted runs to its end before quorvelin_client_free returns, one still
// queued is dropped unrun, and no definite answer contradicts what a fresh client reads back.
// Each case prints its answer, what was stored and how long the free took.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"
#include "native_large/large_values.hpp"
#include "quorvelin/native/client/submission.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;
using testserver::Opcode;

constexpr std::uint64_t kLong = 60'000;
constexpr std::size_t kLarge = std::size_t{60} << 20;

enum class Stage : std::uint8_t {
    Queued,         // behind a synchronous job the server holds
    JustAdmitted,   // freed as soon as the worker has taken it
    AnswerAwaited,  // the server has the request and holds its answer
    MidTransfer,    // 60 MiB on the way (a SET's request, a GET's answer)
};

struct Case {
    const char* name;
    std::uint32_t operation;
    Stage stage;
};

constexpr Case kCases[] = {
    {"SET queued", QUORVELIN_OPERATION_SET, Stage::Queued},
    {"SET just admitted", QUORVELIN_OPERATION_SET, Stage::JustAdmitted},
    {"SET answer awaited", QUORVELIN_OPERATION_SET, Stage::AnswerAwaited},
    {"SET mid-transfer, 60 MiB", QUORVELIN_OPERATION_SET, Stage::MidTransfer},
    {"GET queued", QUORVELIN_OPERATION_GET, Stage::Queued},
    {"GET just admitted", QUORVELIN_OPERATION_GET, Stage::JustAdmitted},
    {"GET answer awaited", QUORVELIN_OPERATION_GET, Stage::AnswerAwaited},
    {"GET mid-transfer, 60 MiB", QUORVELIN_OPERATION_GET, Stage::MidTransfer},
};

// What one request answered, and whether the item then held the request's value.
struct Outcome {
    Record record;  // a value's bytes are not kept in the text
    bool value_matches = false;
    bool stored = false;
    bool left_queue = false;
    double free_ms = 0;
};

std::string label_of(const Outcome& outcome) {
    const Record& r = outcome.record;
    if (Triple{r.status, r.kind, r.category} == kValue)
        return outcome.value_matches ? "Value, the stored bytes" : "Value, OTHER bytes";
    if (r == kCreatedRecord)
        return "Created";
    return "status " + std::to_string(r.status) + " \"" + r.text + "\"";
}

class FreePending : public NativeTransportTest {
  protected:
    void SetUp() override {
        NativeTransportTest::SetUp();
        if (HasFatalFailure())
            return;
        reader_ = patient();
        ASSERT_NE(reader_, nullptr);
    }

    // A client whose requests of 60 MiB outlast the slowness of a loaded machine.
    Client patient() {
        ConnectSettings patient = settings();
        patient.request_timeout_ms = kLong;
        return connect(patient, GetParam());
    }

    // Keeps the worker inside a synchronous PING the server holds, so that later jobs stay
    // queued; the job goes straight onto the queue, so no call on the client is in progress.
    void hold_worker(NativeClient& client) {
        server_->add_fault(testserver::RequestFault{.match = {.opcode = Opcode::Ping},
                                                    .delay_before_header = 1500ms});
        const std::uint64_t seen = requests_seen();
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        held_reply_.emplace(std::move(receiver));
        ASSERT_TRUE(client.job_sender.try_send(ping_job(std::move(sender))));
        job_queued(client);  // wakes a worker that lent its runtime out
        await_request(Opcode::Ping, {}, seen);
    }

    std::uint64_t requests_seen() const {
        const auto requests = server_->log().of_kind(testserver::EventKind::Request);
        return requests.empty() ? 0 : requests.back().request_number;
    }

    // Waits for a request the server reads after the first `seen`.
    void await_request(Opcode opcode, const Bytes& key, std::uint64_t seen) const {
        ASSERT_TRUE(server_->log().wait_for(
            [&](const testserver::Event& e) {
                return e.kind == testserver::EventKind::Request && e.request_number > seen &&
                       e.opcode == opcode &&
                       (key.empty() ||
                        std::string(e.raw.begin(), e.raw.end())
                                .find(std::string(key.begin(), key.end())) != std::string::npos);
            },
            20s));
    }

    // A job submitted just before a free may still be dropped unrun: the worker checks the
    // stop flag before it takes each job.
    static void await_admitted(const RequestPtr& request) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (request->admission->load() == AdmissionState::Queued) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100us);
        }
    }

    RequestPtr submit(Client& client, std::uint32_t operation, const Bytes& key,
                      const Bytes& value) const {
        return RequestPtr(quorvelin_client_execute_raw_async(
            client.get(), operation, key.data(), key.size(), value.data(), value.size(), 0, 0, 0));
    }

    // Frees the client, then collects the request's answer and reads the item back through
    // a client of its own.
    Outcome free_then_collect(Client client, const RequestPtr& request, const Bytes& key,
                              const Bytes& value) {
        Outcome outcome;
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        outcome.free_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        outcome.left_queue = request->admission->load() != AdmissionState::Queued;
        ResultPtr answer(quorvelin_client_request_wait(request.get(), kLong));
        outcome.record = record_of(*answer);
        if (Triple{answer->status, answer->kind, answer->error_category} == kValue) {
            outcome.value_matches = answer->data == value;
            outcome.record.text.clear();
        }
        answer.reset();
        server_->clear_faults();
        Result read(quorvelin_client_execute_raw(reader_.get(), QUORVELIN_OPERATION_GET, key.data(),
                                                 key.size(), nullptr, 0, 0, 0, 0));
        outcome.stored = triple_of(read) == kValue && read->data == value;
        return outcome;
    }

    // A definite answer tells what was stored; an admitted request never reads as dropped.
    static void expect_truthful(const Outcome& outcome, std::uint32_t operation) {
        const Record& r = outcome.record;
        const Triple triple{r.status, r.kind, r.category};
        if (operation == QUORVELIN_OPERATION_SET && (triple == kCreated || triple == kReplaced)) {
            EXPECT_TRUE(outcome.stored) << "a SET answered stored, but the item is not";
        }
        if (operation == QUORVELIN_OPERATION_SET &&
            (r.status == QUORVELIN_RESULT_STATUS_FAILED ||
             r.status == QUORVELIN_RESULT_STATUS_REJECTED)) {
            EXPECT_FALSE(outcome.stored) << "a SET answered failed, but the item was stored";
        }
        if (r.status == QUORVELIN_RESULT_STATUS_OK) {
            EXPECT_TRUE(outcome.value_matches) << "a GET answered bytes that were not stored";
        }
        if (outcome.left_queue) {
            EXPECT_NE(r, kChannelClosed) << "an admitted request was cut short";
        }
    }

    const char* transport_name() const {
        return GetParam() == NativeTransport::TlsOverTcp ? "TLS over TCP" : "QUIC";
    }

    Client reader_;
    std::optional<ReplyReceiver> held_reply_;
};

TEST_P(FreePending, AnAdmittedRequestEndsBeforeTheFreeReturnsAndAQueuedOneNeverRuns) {
    std::size_t index = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool is_set = c.operation == QUORVELIN_OPERATION_SET;
        const Bytes key = bytes_of("free-pending-" + std::to_string(index++));
        const Bytes value = c.stage == Stage::MidTransfer ? pseudo_random_bytes(kLarge, index)
                                                          : bytes_of("small value");
        if (!is_set) {
            Result stored(quorvelin_client_execute_raw(reader_.get(), QUORVELIN_OPERATION_SET,
                                                       key.data(), key.size(), value.data(),
                                                       value.size(), 0, 0, 0));
            ASSERT_EQ(triple_of(stored), kCreated) << data_text(stored.get());
        }
        Client client = patient();
        ASSERT_NE(client, nullptr);
        if (c.stage == Stage::Queued) {
            ASSERT_NO_FATAL_FAILURE(hold_worker(*client));
        }
        if (c.stage == Stage::AnswerAwaited) {
            server_->add_fault(
                testserver::RequestFault{.match = {.key = key}, .delay_before_header = 1000ms});
        }
        const std::uint64_t seen = requests_seen();
        RequestPtr request = submit(client, c.operation, key, is_set ? value : Bytes{});
        const Opcode opcode = is_set ? Opcode::Set : Opcode::Get;
        if (c.stage == Stage::AnswerAwaited || (c.stage == Stage::MidTransfer && !is_set)) {
            ASSERT_NO_FATAL_FAILURE(await_request(opcode, key, seen));
        }
        if (c.stage == Stage::JustAdmitted) {
            ASSERT_NO_FATAL_FAILURE(await_admitted(request));
        }
        if (c.stage == Stage::MidTransfer && is_set)
            std::this_thread::sleep_for(200ms);

        const Outcome outcome = free_then_collect(std::move(client), request, key, value);
        held_reply_.reset();
        std::printf("| %s | %s | %s | %s | %.0f ms |\n", transport_name(), c.name,
                    label_of(outcome).c_str(), outcome.stored ? "stored" : "not stored",
                    outcome.free_ms);
        expect_truthful(outcome, c.operation);
        if (c.stage == Stage::Queued) {
            EXPECT_EQ(outcome.record, kChannelClosed);
            EXPECT_FALSE(outcome.left_queue);
        } else if (is_set) {
            EXPECT_EQ(outcome.record, kCreatedRecord);
        } else {
            EXPECT_EQ((Triple{outcome.record.status, outcome.record.kind, outcome.record.category}),
                      kValue);
        }
        EXPECT_EQ(outcome.stored, !is_set || c.stage != Stage::Queued);
    }
}

TEST_P(FreePending, AClientFreedWithSixtyFourRequestsInFlightAnswersEachTruthfully) {
    constexpr std::size_t kRequests = 64;
    Client client = patient();
    ASSERT_NE(client, nullptr);
    std::vector<Bytes> keys;
    std::vector<Bytes> values;
    std::vector<RequestPtr> requests;
    for (std::size_t i = 0; i < kRequests; ++i) {
        keys.push_back(bytes_of("in-flight-" + std::to_string(i)));
        values.push_back(pseudo_random_bytes(std::size_t{256} << 10, i));
        requests.push_back(submit(client, QUORVELIN_OPERATION_SET, keys.back(), values.back()));
    }
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    const double free_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::size_t created = 0;
    std::size_t dropped = 0;
    std::size_t stored = 0;
    for (std::size_t i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        Outcome outcome;
        outcome.left_queue = requests[i]->admission->load() != AdmissionState::Queued;
        outcome.record = take_record(quorvelin_client_request_wait(requests[i].get(), kLong));
        Result read(quorvelin_client_execute_raw(reader_.get(), QUORVELIN_OPERATION_GET,
                                                 keys[i].data(), keys[i].size(), nullptr, 0, 0, 0,
                                                 0));
        outcome.stored = triple_of(read) == kValue && read->data == values[i];
        expect_truthful(outcome, QUORVELIN_OPERATION_SET);
        // Never admitted, never sent: the worker stopped before it took these.
        if (!outcome.left_queue) {
            EXPECT_EQ(outcome.record, kChannelClosed);
        }
        created += outcome.record == kCreatedRecord ? 1 : 0;
        dropped += outcome.record == kChannelClosed ? 1 : 0;
        stored += outcome.stored ? 1 : 0;
    }
    EXPECT_EQ(created + dropped, kRequests);
    std::printf(
        "| %s | 64 SETs in flight, 256 KiB each | %zu Created, %zu \"%s\" | %zu stored "
        "| %.0f ms |\n",
        transport_name(), created, dropped, kChannelClosed.text.c_str(), stored, free_ms);
}

INSTANTIATE_TEST_SUITE_P(Transports, FreePending, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
