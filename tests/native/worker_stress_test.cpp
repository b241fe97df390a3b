// Connect/free cycles and queue shutdown races, for the sanitizers: every worker thread
// is joined, every job is answered or dropped, nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/native/client/worker_job.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// Each cycle is a full handshake; ThreadSanitizer makes that some ten times slower.
constexpr int kCycles = 250;
#else
constexpr int kCycles = 1000;
#endif

using WorkerStress = NativeServerTest;

TEST_F(WorkerStress, ConnectFreeCyclesOnBothTransports) {
    const ConnectSettings quic = settings_for(NativeTransport::Quic);
    const ConnectSettings tls = settings_for(NativeTransport::TlsOverTcp);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const bool over_tls = cycle % 2 == 1;
        Client client = connect(over_tls ? tls : quic,
                                over_tls ? NativeTransport::TlsOverTcp : NativeTransport::Quic);
        ASSERT_NE(client, nullptr) << "cycle " << cycle;
        // Half the cycles free through the connect record that still holds the client.
        if (cycle % 4 < 2) {
            client.reset();
        } else {
            const Result record = std::make_unique<NativeResult>(
                connected_result(std::unique_ptr<NativeClient>(client.release())));
        }
    }
}

// Submitting threads keep sending while the client is freed: each job is either answered
// or dropped with its reply channel closed, and nobody waits forever.
TEST_F(WorkerStress, SendersRacingTheStopSequence) {
    constexpr int kRounds = 20;
    constexpr int kSenders = 4;
    for (int round = 0; round < kRounds; ++round) {
        Client client =
            connect(round % 2 == 0 ? NativeTransport::Quic : NativeTransport::TlsOverTcp);
        ASSERT_NE(client, nullptr);
        std::atomic<int> answered{0};
        std::atomic<int> dropped{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([sender = client->job_sender, &answered, &dropped]() mutable {
                for (int i = 0; i < 50; ++i) {
                    auto [reply, receiver] = runtime::make_reply_channel<NativeResult>();
                    auto sent = sender.send_until(
                        WorkerJob{ExecuteJob{.raw = true,
                                             .operation = QUORVELIN_OPERATION_PING,
                                             .input_reservation = {},
                                             .key = {},
                                             .item_id = {},
                                             .value = {},
                                             .reply = std::move(reply),
                                             .set_options = {}}},
                        runtime::Clock::now() + 30s);
                    if (!sent) {
                        ++dropped;
                        continue;
                    }
                    auto result = receiver.receive_until(runtime::Clock::now() + 30s);
                    if (result)
                        ++answered;
                    else {
                        EXPECT_EQ(result.error(), runtime::ReceiveTimeoutError::Disconnected);
                        ++dropped;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        client.reset();
        for (std::thread& sender : senders)
            sender.join();
        EXPECT_EQ(answered + dropped, kSenders * 50);
    }
}

}  // namespace
}  // namespace quorvelin::native::test
