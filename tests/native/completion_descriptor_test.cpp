// The completion descriptor against the test server on both worker transports: every way a
// request settles reaches the descriptor once, a freed handle never does, a freed client
// settles what it held, and many requests (from one thread or eight) come through one loop
// with every answer checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/completion_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// The build under ThreadSanitizer, which slows memory accesses heavily, takes the same paths with
// smaller counts. The count has to stay even: the test halves it into keys and expects two answers
// per key, so an odd total would leave the loop waiting for an answer that was not submitted.
constexpr int kManyRequests = 2'000;
constexpr int kPerSubmitter = 100;
#else
// 10,000 requests are 5,000 keys, each with one SET and one GET.
constexpr int kManyRequests = 10'000;
// Times the eight submitters this makes 2,000 requests. The index goes into the low 32 bits of a
// tag, so it must fit there.
constexpr int kPerSubmitter = 250;
#endif
constexpr int kSubmitters = 8;
constexpr std::size_t kInFlight = 64;

// A bound, not an expected duration: a wait returns as soon as the descriptor is readable, so this
// only decides how long a lost completion holds up the test before it fails.
const auto kLoopLimit = 30s;

// The caller owns the returned handle, either in a RequestPtr or by getting it back through its
// completion. Callers pass temporaries for the id and value, and those die at the end of the
// submitting statement, possibly before the request settles.
QuorvelinNativeRequest* raw_async(QuorvelinNativeClient* client, std::uint32_t operation,
                                  const std::string& id, const std::string& value = {}) {
    return quorvelin_client_execute_raw_async(
        client, operation, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(),
        reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), 0, 0, 0);
}

// Only GETs match, so SETs pass untouched. The shape runs last and may override what is set before
// it; a caller can also still change the returned copy.
testserver::RequestFault get_fault(std::function<void(testserver::RequestFault&)> shape) {
    testserver::RequestFault fault;
    fault.match.opcode = testserver::Opcode::Get;
    fault.times = 0;
    shape(fault);
    return fault;
}

// One way for a request to settle: what provokes it, and what the handle must say afterwards.
struct SettlePath {
    const char* name;
    std::uint64_t request_timeout_ms;
    std::function<void(testserver::RequestFault&)> fault;  // empty: none
    bool cancel;
    std::uint32_t polled;  // the handle's state once reported
    // Status, kind and error category, in that order.
    Triple answer;
};

// Parameterised by worker transport; each test body runs once for each transport listed at the end
// of the file.
class CompletionDescriptor : public NativeTransportTest {};

TEST_P(CompletionDescriptor, EverySettlePathIsReportedOnceWithItsAnswer) {
    // Each row leaves one cause free to settle the request. The silent server lets the 400 ms
    // timeout win, while the other rows have 10 s to spare. The 300 ms delay holds the reply back
    // so that the cancel comes first. Only the cancel leaves the handle in a state other than
    // ready, yet its wait still yields a record.
    const std::vector<SettlePath> paths = {
        {"an answer", 10'000, {}, false, kReady, kAbsent},
        {"a timeout", 400, [](auto& f) { f.no_reply = true; }, false, kReady, Triple{3, 0, 3}},
        {"a cancel", 10'000, [](auto& f) { f.delay_before_header = 300ms; }, true,
         QUORVELIN_REQUEST_STATE_CANCELED, Triple{4, 11, 9}},
        {"a connection failure", 10'000,
         [](auto& f) { f.cut = testserver::Cut::ResetAfterRequest; }, false, kReady,
         Triple{3, 0, 4}},
    };
    for (const SettlePath& path : paths) {
        SCOPED_TRACE(path.name);
        // Faults belong to the shared server, so the previous row's fault would otherwise shape
        // this row's reply.
        server_->clear_faults();
        // An empty function tests false; calling it inside get_fault would throw
        // std::bad_function_call.
        if (path.fault)
            server_->add_fault(get_fault(path.fault));
        // The request timeout is a connection setting, so each row needs a client of its own.
        ConnectSettings connect_settings = settings();
        connect_settings.request_timeout_ms = path.request_timeout_ms;
        Client client = connect(connect_settings, GetParam());
        ASSERT_NE(client, nullptr);
        // Declared after the client and so destroyed before it: the loop keeps a raw pointer to
        // the client.
        CompletionLoop loop(client.get());
        ASSERT_TRUE(loop.ok());

        RequestPtr request(raw_async(client.get(), QUORVELIN_OPERATION_GET, "absent"));
        // The answer may arrive before this call. A request that has already settled is listed at
        // once when watched, so the race cannot lose the report.
        ASSERT_EQ(quorvelin_client_request_watch(request.get(), 42), QUORVELIN_WATCH_ACCEPTED);
        // Canceling after the watch makes the cancel itself the settling event that must reach the
        // descriptor.
        if (path.cancel) {
            EXPECT_EQ(quorvelin_client_request_cancel(request.get()),
                      QUORVELIN_REQUEST_STATE_CANCELED);
        }
        const auto taken = loop.next(kLoopLimit);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].request, request.get());
        EXPECT_EQ(taken[0].tag, 42u);
        EXPECT_EQ(quorvelin_client_request_poll(request.get()), path.polled);
        // A wait of 0 ms is enough, since a reported request has already settled.
        const Result answer(quorvelin_client_request_wait(request.get(), 0));
        EXPECT_EQ(triple_of(answer), path.answer) << data_text(answer.get());
        // The loop took everything listed, so a second report of the same request would show here
        // as a readable descriptor.
        EXPECT_FALSE(readable(quorvelin_client_completion_fd(client.get())));
    }
}

TEST_P(CompletionDescriptor, AHandleFreedBeforeItSettlesIsNeverReported) {
    auto held = get_fault([](auto& f) { f.delay_before_header = 300ms; });
    // Limits the fault to one GET, so the first is held back and the second gets a prompt reply.
    held.times = 1;
    server_->add_fault(held);
    Client client = connected();
    ASSERT_NE(client, nullptr);
    CompletionLoop loop(client.get());
    ASSERT_TRUE(loop.ok());
    {
        // The handle is freed at the closing brace, while the server is still holding its reply
        // for 300 ms.
        RequestPtr freed(raw_async(client.get(), QUORVELIN_OPERATION_GET, "held"));
        ASSERT_EQ(quorvelin_client_request_watch(freed.get(), 1), QUORVELIN_WATCH_ACCEPTED);
    }
    RequestPtr kept(raw_async(client.get(), QUORVELIN_OPERATION_GET, "prompt"));
    ASSERT_EQ(quorvelin_client_request_watch(kept.get(), 2), QUORVELIN_WATCH_ACCEPTED);
    const auto taken = loop.next(kLoopLimit);
    // Exactly one entry, with tag 2: the freed request was submitted and watched first, but must
    // leave no trace in the list.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].tag, 2u);
    // Well past the held reply: still nothing.
    EXPECT_TRUE(loop.next(1000ms).empty());
}

// Frees the client while its handles stay alive, then checks that each handle can still be polled
// and waited on.
TEST_P(CompletionDescriptor, AClientFreedWithRequestsPendingSettlesEachOfThem) {
    server_->add_fault(get_fault([](auto& f) { f.delay_before_header = 300ms; }));
    Client client = connected();
    ASSERT_NE(client, nullptr);
    // Asked for without a CompletionLoop, because nothing is taken here; the answers are read from
    // the handles.
    const int fd = quorvelin_client_completion_fd(client.get());
    ASSERT_GE(fd, 0);
    std::vector<RequestPtr> requests;
    for (std::uint64_t i = 0; i < 4; ++i) {
        requests.emplace_back(raw_async(client.get(), QUORVELIN_OPERATION_GET, "held"));
        ASSERT_EQ(quorvelin_client_request_watch(requests.back().get(), i),
                  QUORVELIN_WATCH_ACCEPTED);
    }
    // Let the worker start the first.
    std::this_thread::sleep_for(100ms);
    // The free has to settle every pending request before it returns: the loop below polls
    // straight away and accepts no pending state.
    client.reset();
    int answered = 0;
    for (const RequestPtr& request : requests) {
        EXPECT_NE(quorvelin_client_request_poll(request.get()), kPending);
        const Result answer(quorvelin_client_request_wait(request.get(), 0));
        // Started: its own answer. Still queued: dropped unsent.
        if (triple_of(answer) == kAbsent)
            ++answered;
        else
            EXPECT_EQ(record_of(*answer), kChannelClosed);
        // These handles were watched before, but the freed client takes precedence over the answer
        // for an already watched handle.
        EXPECT_EQ(quorvelin_client_request_watch(request.get(), 9), QUORVELIN_WATCH_CLIENT_FREED);
    }
    // Only a lower bound, because how many requests the worker had started by the time of the free
    // depends on timing.
    EXPECT_GE(answered, 1);
}

// Keeps 64 in flight from one thread: a SET of each key, then its GET once the SET is taken.
TEST_P(CompletionDescriptor, ManyRequestsComeThroughOneDescriptorEachAnswerChecked) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    CompletionLoop loop(client.get());
    ASSERT_TRUE(loop.ok());
    // Each key accounts for two of the requests counted in the main loop.
    const int keys = kManyRequests / 2;
    auto id = [](int key) { return "key-" + std::to_string(key); };
    // Key 3 gets "value-23757". Values differ from key to key, so an answer delivered to the wrong
    // request fails the comparison.
    auto value = [](int key) { return "value-" + std::to_string(key * 7919); };
    int next_key = 0;
    std::size_t in_flight = 0;
    int checked = 0;
    // The handle stays a raw pointer here: it comes back in its completion, and the collecting
    // loop takes ownership there.
    auto submit = [&](std::uint32_t operation, int key) {
        auto* request = raw_async(client.get(), operation, id(key),
                                  operation == QUORVELIN_OPERATION_SET ? value(key) : "");
        // The low bit tells GET from SET and the rest is the key: key 5 gives tag 10 for its SET
        // and 11 for its GET. The collector reverses this with a shift and a mask.
        const std::uint64_t tag =
            static_cast<std::uint64_t>(key) << 1 | (operation == QUORVELIN_OPERATION_GET ? 1 : 0);
        ASSERT_EQ(quorvelin_client_request_watch(request, tag), QUORVELIN_WATCH_ACCEPTED);
        ++in_flight;
    };
    while (checked < kManyRequests) {
        // Tops the window up with new SETs before waiting. A taken SET gives its slot to its own
        // GET, so the number in flight does not pass 64.
        while (in_flight < kInFlight && next_key < keys)
            submit(QUORVELIN_OPERATION_SET, next_key++);
        const auto taken = loop.next(kLoopLimit);
        // Empty means that 30 s went by without a completion; failing here keeps a lost one from
        // hanging the loop.
        ASSERT_FALSE(taken.empty()) << "nothing settled; " << checked << " checked";
        for (const QuorvelinNativeCompletion& completion : taken) {
            RequestPtr request(completion.request);
            --in_flight;
            ++checked;
            const int key = static_cast<int>(completion.tag >> 1);
            const Result answer(quorvelin_client_request_wait(request.get(), 0));
            if ((completion.tag & 1) == 0) {
                ASSERT_EQ(triple_of(answer), kCreated) << data_text(answer.get());
                // The GET goes out only after its SET was answered, so it must find the value
                // whatever order other keys settle in.
                submit(QUORVELIN_OPERATION_GET, key);
            } else {
                ASSERT_EQ(triple_of(answer), kValue) << data_text(answer.get());
                ASSERT_EQ(data_text(answer.get()), value(key));
            }
        }
    }
    EXPECT_EQ(in_flight, 0u);
    EXPECT_FALSE(readable(quorvelin_client_completion_fd(client.get())));
}

TEST_P(CompletionDescriptor, EightSubmittingThreadsAndOneCollectingLoop) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    CompletionLoop loop(client.get());
    ASSERT_TRUE(loop.ok());
    // Submitters count refusals here instead of asserting on their own threads; the main thread
    // checks the sum once they are joined.
    std::atomic<int> refused_watches{0};
    // Declared after the client and the loop, so that an early return from a failed assertion
    // joins the threads before either is destroyed.
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerSubmitter; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto* request = raw_async(client.get(), QUORVELIN_OPERATION_SET, id, id);
                // The collector frees it once taken: not touched here after the watch.
                if (quorvelin_client_request_watch(request, std::uint64_t(t) << 32 | i) !=
                    QUORVELIN_WATCH_ACCEPTED)
                    ++refused_watches;
            }
        });
    }
    std::set<std::uint64_t> seen;
    const int total = kSubmitters * kPerSubmitter;
    // Counts distinct tags, so a duplicate cannot stand in for a missing one. A refused watch
    // would leave the total short and end in the empty-take assertion.
    while (static_cast<int>(seen.size()) < total) {
        const auto taken = loop.next(kLoopLimit);
        ASSERT_FALSE(taken.empty()) << seen.size() << " of " << total << " taken";
        for (const QuorvelinNativeCompletion& completion : taken) {
            RequestPtr request(completion.request);
            EXPECT_TRUE(seen.insert(completion.tag).second) << "reported twice";
            EXPECT_EQ(quorvelin_client_request_poll(request.get()), kReady);
            const Result answer(quorvelin_client_request_wait(request.get(), 0));
            EXPECT_EQ(triple_of(answer), kCreated) << data_text(answer.get());
        }
    }
    // Clearing joins the threads. A completion can be collected before the watch call that caused
    // it has returned, so the refusal count is final only after this.
    submitters.clear();
    EXPECT_EQ(refused_watches.load(), 0);
}

// The batch take answers for each request what its own wait would, in settle order, across
// batches larger than the library's inner chunk of 64; then the descriptor is reset.
TEST_P(CompletionDescriptor, TakeResultsHandsBackEachRequestsOwnRecordRead) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const int fd = quorvelin_client_completion_fd(client.get());
    ASSERT_GE(fd, 0);
    // Above two chunks of 64: 150 is 64 + 64 + 22, so the take has to cross two full chunks and
    // finish with a partial one.
    constexpr int kSettledRequests = 150;
    auto id = [](int key) { return "key-" + std::to_string(key); };
    auto value = [](int key) { return "value-" + std::to_string(key * 7919); };
    // Submits a watched request per key, waits until every one has settled, then takes them
    // all in one call and checks each against `check`.
    auto round = [&](std::uint32_t operation, std::uint64_t first_tag,
                     const std::function<void(int, const QuorvelinNativeSettled&)>& check) {
        std::vector<QuorvelinNativeRequest*> requests;
        for (int key = 0; key < kSettledRequests; ++key) {
            requests.push_back(raw_async(client.get(), operation, id(key),
                                         operation == QUORVELIN_OPERATION_SET ? value(key) : ""));
            ASSERT_EQ(quorvelin_client_request_watch(requests.back(), first_tag + key),
                      QUORVELIN_WATCH_ACCEPTED);
        }
        // One deadline for the whole round, not a fresh 30 s for each request.
        const auto limit = std::chrono::steady_clock::now() + kLoopLimit;
        for (auto* request : requests) {
            // Polls the handles because the descriptor turns readable at the first settle, which
            // would not show that all 150 are ready for a single take.
            while (quorvelin_client_request_poll(request) == QUORVELIN_REQUEST_STATE_PENDING) {
                ASSERT_LT(std::chrono::steady_clock::now(), limit);
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(readable(fd));
        // Ten spare slots show that the count comes from what was listed and not from the array's
        // capacity.
        std::vector<QuorvelinNativeSettled> out(kSettledRequests + 10);
        const std::size_t count =
            quorvelin_client_completions_take_results(client.get(), out.data(), out.size());
        ASSERT_EQ(count, static_cast<std::size_t>(kSettledRequests));
        std::set<std::uint64_t> tags;
        for (std::size_t i = 0; i < count; ++i) {
            const QuorvelinNativeSettled& settled = out[i];
            // Takes ownership of the record, which is freed at the end of this pass.
            const Result record(settled.result);
            ASSERT_NE(record, nullptr);
            EXPECT_TRUE(tags.insert(settled.tag).second) << "reported twice";
            EXPECT_EQ(
                (Triple{settled.fields.status, settled.fields.kind, settled.fields.error_category}),
                triple_of(record));
            // The same address, not just equal bytes: the field points into the record, so it may
            // be read only while the record lives. That is why check runs inside this loop body.
            EXPECT_EQ(settled.fields.data, quorvelin_client_result_data(record.get()));
            EXPECT_EQ(settled.fields.data_len, record->data.size());
            // Recovers the key from the tag: 1007 in the round starting at 1000 is key 7.
            check(static_cast<int>(settled.tag - first_tag), settled);
        }
        EXPECT_EQ(tags.size(), static_cast<std::size_t>(kSettledRequests));
        EXPECT_FALSE(readable(fd));
        EXPECT_EQ(quorvelin_client_completions_take_results(client.get(), out.data(), out.size()),
                  0u);
    };
    // This round stores the values that the GET round reads, so the order matters. Tags 1000 to
    // 1149 and 2000 to 2149 do not overlap, which keeps the rounds apart.
    round(QUORVELIN_OPERATION_SET, 1000, [](int, const QuorvelinNativeSettled& settled) {
        EXPECT_EQ(
            (Triple{settled.fields.status, settled.fields.kind, settled.fields.error_category}),
            kCreated);
    });
    round(QUORVELIN_OPERATION_GET, 2000, [&](int key, const QuorvelinNativeSettled& settled) {
        ASSERT_EQ(
            (Triple{settled.fields.status, settled.fields.kind, settled.fields.error_category}),
            kValue);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(settled.fields.data),
                              settled.fields.data_len),
                  value(key));
    });

    QuorvelinNativeSettled one{};
    // A null client, a null array and a capacity of 0 each take nothing and answer 0.
    EXPECT_EQ(quorvelin_client_completions_take_results(nullptr, &one, 1), 0u);
    EXPECT_EQ(quorvelin_client_completions_take_results(client.get(), nullptr, 1), 0u);
    EXPECT_EQ(quorvelin_client_completions_take_results(client.get(), &one, 0), 0u);
}

// Without this, GoogleTest would have no parameters to run the suite with and would report it as
// uninstantiated.
INSTANTIATE_TEST_SUITE_P(Transports, CompletionDescriptor, kNativeTransports,
                         NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
