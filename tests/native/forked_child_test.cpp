// A client and a request handle inherited by a forked child: every call on them answers at
// once (Failed, Closed) with the text that says why, the frees release nothing and wait for
// nothing, and the parent's client goes on as if the child had never been. A child forked
// while the parent's completion list is busy leaves that list, its lock and its descriptor
// alone.
#include "runtime/forked_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <format>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/completion_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;

constexpr std::uint64_t kPatience = 30'000;
// Far below kPatience: an answer that took longer waited on something.
constexpr auto kAtOnce = std::chrono::seconds(5);

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class ForkedChild : public NativeTransportTest {
  protected:
    std::size_t events(ts::EventKind kind) const { return server_->log().of_kind(kind).size(); }
};

TEST_P(ForkedChild, CallsOnAnInheritedClientAnswerAtOnceAndLeaveTheParentsClientWorking) {
    if (!quorvelin::test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    ConnectSettings patient = settings();
    patient.request_timeout_ms = kPatience;
    Client client = connect(patient, GetParam());
    ASSERT_NE(client, nullptr);
    const auto id = text_bytes("kept");
    const auto value = text_bytes("v");
    const Result stored(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_SET,
                                                     id.data(), id.size(), value.data(),
                                                     value.size(), 0, 0, 0));
    ASSERT_EQ(triple_of(stored), kCreated) << data_text(stored.get());
    const std::size_t requests_before = events(ts::EventKind::Request);
    // Answered or still running at the fork: the child must not wait on it either way.
    RequestPtr inherited(quorvelin_client_execute_raw_async(
        client.get(), QUORVELIN_OPERATION_GET, id.data(), id.size(), nullptr, 0, 0, 0, 0));
    const Record closed{
        QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
        QUORVELIN_ERROR_CATEGORY_CLOSED,
        std::format("client was created in another process (pid {}); a forked child must "
                    "connect its own client",
                    ::getpid())};

    const std::string report = quorvelin::test::in_forked_child([&]() -> std::string {
        QuorvelinNativeClient* const c = client.get();
        NativeRequest* const r = inherited.get();
        const std::vector<std::pair<const char*, std::function<NativeResult*()>>> calls{
            {"get",
             [&] {
                 return quorvelin_client_execute_raw(c, QUORVELIN_OPERATION_GET, id.data(),
                                                     id.size(), nullptr, 0, 0, 0, 0);
             }},
            {"set",
             [&] {
                 return quorvelin_client_execute_raw(c, QUORVELIN_OPERATION_SET, id.data(),
                                                     id.size(), value.data(), value.size(), 0, 0,
                                                     0);
             }},
            {"namespace open",
             [&] { return quorvelin_client_namespace_open(c, id.data(), id.size(), 1, 0, 0); }},
            {"asynchronous set",
             [&] {
                 RequestPtr fresh(quorvelin_client_execute_raw_async(
                     c, QUORVELIN_OPERATION_SET, id.data(), id.size(), value.data(), value.size(),
                     0, 0, 0));
                 return quorvelin_client_request_wait(fresh.get(), kPatience);
             }},
            {"wait", [&] { return quorvelin_client_request_wait(r, kPatience); }},
            {"wait_mutation", [&] { return quorvelin_client_request_wait_mutation(r, kPatience); }},
        };
        std::string wrong;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [name, call] : calls) {
            const Record got = take_record(call());
            if (got != closed)
                wrong += std::format("{}: ({}, {}, {}, \"{}\"); ", name, got.status, got.kind,
                                     got.category, got.text);
        }
        if (quorvelin_client_request_poll(r) != kReady ||
            quorvelin_client_request_cancel(r) != kReady)
            wrong += "poll or cancel did not read Ready; ";
        if (quorvelin_client_connection_state(c) != QUORVELIN_CONNECTION_STATE_CLOSED)
            wrong += "the connection state is not Closed; ";
        QuorvelinNativeCompletion taken[4]{};
        QuorvelinNativeSettled settled[4]{};
        if (quorvelin_client_completion_fd(c) != -1 || errno != EPERM ||
            quorvelin_client_request_watch(r, 1) != QUORVELIN_WATCH_OTHER_PROCESS ||
            quorvelin_client_completions_take(c, taken, 4) != 0 ||
            quorvelin_client_completions_take_results(c, settled, 4) != 0)
            wrong += "a completion call did not refuse the other process's client; ";
        quorvelin_client_request_free(r);
        quorvelin_client_free(c);
        if (std::chrono::steady_clock::now() - start > kAtOnce)
            wrong += "the calls waited; ";
        return wrong;
    });
    EXPECT_EQ(report, "");

    const Record answered = take_record(quorvelin_client_request_wait(inherited.get(), kPatience));
    EXPECT_EQ(answered, (Record{QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE, 0, "v"}));
    // Nothing reached the server from the child, and nothing closed the connection.
    EXPECT_EQ(events(ts::EventKind::Request), requests_before + 1);
    EXPECT_EQ(events(ts::EventKind::ConnectionClosed), 0u);
    const Result read(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_GET, id.data(),
                                                   id.size(), nullptr, 0, 0, 0, 0));
    EXPECT_EQ(triple_of(read), kValue) << data_text(read.get());
    EXPECT_EQ(quorvelin_client_connection_state(client.get()),
              QUORVELIN_CONNECTION_STATE_CONNECTED);
}

// The parent keeps its completion list busy (two threads submitting and watching, one
// taking) while children fork one after another; the lock and the list may be caught in any
// state. Each child's own call is refused, and the refusal belongs to the parent's client:
// its watch answers OTHER_PROCESS at once, without the parent's lock or descriptor. The
// parent's descriptor is then readable only while something waits to be taken.
TEST_P(ForkedChild, AChildLeavesTheParentsBusyCompletionListAlone) {
    if (!quorvelin::test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    constexpr int kChildren = 100;
    constexpr int kInFlightPerSubmitter = 16;
    // A child that should answer in a millisecond; one that does not is stuck.
    constexpr unsigned kChildHangLimitSeconds = 10;
    constexpr auto kNoWake = std::chrono::seconds(3);
    Client client = connected();
    ASSERT_NE(client, nullptr);
    QuorvelinNativeClient* const c = client.get();
    const int fd = quorvelin_client_completion_fd(c);
    ASSERT_GE(fd, 0);
    const auto id = text_bytes("busy");
    auto submit = [&] {
        return quorvelin_client_execute_raw_async(c, QUORVELIN_OPERATION_GET, id.data(), id.size(),
                                                  nullptr, 0, 0, 0, 0);
    };
    // In the child: its call is refused, the refusal watched, then freed or left to the
    // child's exit.
    auto watch_own_refusal = [&](bool free_it) {
        return [&, free_it]() -> std::string {
            NativeRequest* const refused = submit();
            const std::uint32_t watched = quorvelin_client_request_watch(refused, 1);
            if (free_it)
                quorvelin_client_request_free(refused);
            if (watched == QUORVELIN_WATCH_OTHER_PROCESS)
                return "";
            return std::format("watch answered {}", watched);
        };
    };

    std::atomic<bool> submitting{true};
    std::atomic<bool> taking{true};
    std::atomic<int> in_flight{0};
    std::atomic<int> refused_watches{0};
    std::atomic<int> lost_wakes{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (submitting.load()) {
                    if (in_flight.load() >= 2 * kInFlightPerSubmitter) {
                        std::this_thread::yield();
                        continue;
                    }
                    ++in_flight;
                    // The taker frees it once taken.
                    NativeRequest* const request = submit();
                    if (quorvelin_client_request_watch(request, 0) != QUORVELIN_WATCH_ACCEPTED) {
                        ++refused_watches;
                        quorvelin_client_request_free(request);
                        --in_flight;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            CompletionLoop loop(c);
            auto woken = std::chrono::steady_clock::now();
            while (taking.load() || in_flight.load() > 0) {
                auto taken = loop.next(std::chrono::milliseconds(20));
                if (!taken.empty()) {
                    woken = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - woken > kNoWake) {
                    // The requests answer in milliseconds: anything listed now was listed
                    // long ago while the descriptor stayed unreadable.
                    QuorvelinNativeCompletion batch[64];
                    taken.assign(batch, batch + quorvelin_client_completions_take(c, batch, 64));
                    if (!taken.empty())
                        ++lost_wakes;
                }
                for (const QuorvelinNativeCompletion& completion : taken) {
                    quorvelin_client_request_free(completion.request);
                    --in_flight;
                }
            }
        });

        int hung = 0;
        int watch_accepted = 0;
        std::string other;
        for (int i = 0; i < kChildren; ++i) {
            const std::string report =
                quorvelin::test::in_forked_child(watch_own_refusal(true), kChildHangLimitSeconds);
            if (report.find(std::format("signal {}", SIGALRM)) != std::string::npos)
                ++hung;
            else if (report == "watch answered 0")
                ++watch_accepted;
            else if (!report.empty())
                other += report + "; ";
        }
        EXPECT_EQ(hung + watch_accepted, 0)
            << "of " << kChildren << " children " << hung << " hung and " << watch_accepted
            << " had their watch accepted";
        EXPECT_EQ(other, "");
        submitting = false;
        taking = false;
    }
    EXPECT_EQ(refused_watches.load(), 0);
    EXPECT_EQ(lost_wakes.load(), 0) << "settled requests waited unannounced";
    QuorvelinNativeCompletion left[4]{};
    EXPECT_EQ(quorvelin_client_completions_take(c, left, 4), 0u);
    EXPECT_FALSE(readable(fd)) << "readable with nothing to take after the busy children";

    // A child forked while nothing is listed, that exits with its refusal, would be the one
    // to signal the empty list.
    const std::string quiet =
        quorvelin::test::in_forked_child(watch_own_refusal(false), kChildHangLimitSeconds);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(quorvelin_client_completions_take(c, left, 4), 0u);
    EXPECT_FALSE(readable(fd)) << "readable with nothing to take after a quiet child";
}

INSTANTIATE_TEST_SUITE_P(Transports, ForkedChild, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
