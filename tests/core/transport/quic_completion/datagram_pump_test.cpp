// The datagram pump against a plain UDP peer standing in for the server, with the test
// playing the QUIC stack on the other side of either hand-off: OpenSSL's half of the BIO
// pair, or the engine's queues.
#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <openssl/bio.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/runtime/completion_net.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;
using runtime::SocketAddress;
using runtime::Task;
using runtime::completion::UdpSocket;

constexpr auto kPatience = 10s;

std::vector<std::byte> datagram(std::size_t size, std::uint32_t number) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((number * 31 + i) & 0xFF);
    }
    if (size >= sizeof number) {
        std::memcpy(bytes.data(), &number, sizeof number);
    }
    return bytes;
}

// Polls `done` between short sleeps; the limit only keeps a broken pump from hanging.
Task<bool> eventually(std::function<bool()> done) {
    const auto give_up = runtime::Clock::now() + kPatience;
    while (!done()) {
        if (runtime::Clock::now() >= give_up) {
            co_return false;
        }
        co_await runtime::sleep_for(1ms);
    }
    co_return true;
}

// What OpenSSL would read next from its half, or nothing.
std::optional<std::vector<std::byte>> take_from_bio(BIO& ssl_half) {
    const std::size_t size = BIO_ctrl_pending(&ssl_half);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::byte> bytes(size);
    if (BIO_read(&ssl_half, bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        return std::nullopt;
    }
    return bytes;
}

bool put_into_bio(BIO& ssl_half, const std::vector<std::byte>& bytes) {
    return BIO_write(&ssl_half, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

using ReceiveMode = DatagramPump::ReceiveMode;
using Handoff = DatagramPump::Handoff;

// Every case runs with each way of receiving (a multishot receive, one at a time) and
// each hand-off.
class DatagramPumpTest : public ::testing::TestWithParam<std::tuple<ReceiveMode, Handoff>> {
  protected:
    void SetUp() override {
        auto ring = runtime::CompletionRuntime::create();
        ASSERT_TRUE(ring);
        runtime_ = std::move(*ring);
        idle_operations_ = runtime_->operations_in_flight();
        auto peer = UdpSocket::bind("127.0.0.1:0");
        ASSERT_TRUE(peer);
        server_ = std::move(*peer);
        server_address_ = server_.local_address().value();
    }

    static ReceiveMode receive_mode() { return std::get<0>(GetParam()); }
    static bool bio_pair() { return std::get<1>(GetParam()) == Handoff::BioPair; }

    DatagramPump open_pump(const SocketAddress& server) {
        auto pump = DatagramPump::open(*runtime_, server, receive_mode(), std::get<1>(GetParam()));
        EXPECT_TRUE(pump) << pump.error();
        if (bio_pair()) {
            ssl_half_.reset(pump->take_ssl_bio());
        }
        return std::move(*pump);
    }

    // The stack's side of the hand-off: the next datagram received, or nothing.
    std::optional<std::vector<std::byte>> take_inbound(DatagramPump& pump) {
        if (bio_pair()) {
            return take_from_bio(*ssl_half_);
        }
        if (pump.take_received(batch_, 1) == 0) {
            return std::nullopt;
        }
        return batch_.front();
    }

    // A datagram for the pump to send, once flushed; false when it is turned away.
    bool put_outbound(DatagramPump& pump, const std::vector<std::byte>& bytes) {
        if (bio_pair()) {
            return put_into_bio(*ssl_half_, bytes);
        }
        auto room = pump.reserve_outgoing(bytes.size());
        if (!room) {
            return false;
        }
        std::memcpy(room->data(), bytes.data(), bytes.size());
        pump.commit_outgoing(bytes.size());
        return true;
    }

    // Where the server reaches the pump.
    static SocketAddress pump_address(const DatagramPump& pump) {
        return SocketAddress::ipv4_loopback(pump.local_address().value().port());
    }

    template <class T>
    T run(Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::unique_ptr<runtime::CompletionRuntime> runtime_;
    std::size_t idle_operations_ = 0;
    UdpSocket server_;
    SocketAddress server_address_;
    BioPtr ssl_half_;
    std::vector<std::vector<std::byte>> batch_;
};

TEST_P(DatagramPumpTest, CarriesDatagramsBothWaysWithTheirBoundariesAndDropsForeignOnes) {
    DatagramPump pump = open_pump(server_address_);
    EXPECT_EQ(pump.local_address().value().family(), AF_INET);
    const std::vector<std::size_t> sizes = {1, 1200, 1472, 65'507};  // 65,507: the largest

    // Out: what OpenSSL writes reaches the server datagram by datagram, from the pump.
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(put_outbound(pump, datagram(sizes[i], i)));
    }
    EXPECT_TRUE(pump.sending());
    pump.flush_outgoing();
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        auto received = run(server_.receive_from(70'000));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, datagram(sizes[i], i)) << i;
        EXPECT_EQ(received->peer.port(), pump.local_address().value().port());
    }
    run(pump.wait_until_sent(runtime::Clock::now() + kPatience));
    EXPECT_FALSE(pump.sending());

    // In: a stranger's datagram is dropped; the server's arrive whole and in order.
    UdpSocket stranger = UdpSocket::bind("127.0.0.1:0").value();
    ASSERT_TRUE(run(stranger.send_to(datagram(100, 99), pump_address(pump))));
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(run(server_.send_to(datagram(sizes[i], i), pump_address(pump))));
    }
    ASSERT_TRUE(run(eventually([&] { return pump.stats().received == sizes.size(); })));
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(take_inbound(pump), datagram(sizes[i], i)) << i;
    }
    EXPECT_FALSE(take_inbound(pump));

    const DatagramPumpStats stats = pump.stats();
    EXPECT_EQ(stats.sent, sizes.size());
    EXPECT_EQ(stats.dropped_foreign, 1u);
    EXPECT_EQ(stats.dropped_truncated + stats.send_losses + stats.inbound_stalls, 0u);
    EXPECT_FALSE(pump.failure());
}

TEST_P(DatagramPumpTest, BindsTheUnspecifiedAddressOfTheServersFamily) {
    struct Case {
        const char* server_bind;
        int family;
        std::string_view local_prefix;
    };
    for (const Case& c :
         {Case{"127.0.0.1:0", AF_INET, "0.0.0.0:"}, Case{"[::1]:0", AF_INET6, "[::]:"}}) {
        auto server = UdpSocket::bind(c.server_bind);
        if (!server) {
            ADD_FAILURE() << c.server_bind << ": " << server.error().message();
            continue;
        }
        const SocketAddress address = server->local_address().value();
        DatagramPump pump = open_pump(address);
        const SocketAddress local = pump.local_address().value();
        EXPECT_EQ(local.family(), c.family);
        EXPECT_TRUE(local.to_string().starts_with(c.local_prefix)) << local.to_string();

        ASSERT_TRUE(put_outbound(pump, datagram(100, 1)));
        pump.flush_outgoing();
        auto received = run(server->receive_from(200));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, datagram(100, 1));
        ASSERT_TRUE(run(server->send_to(datagram(50, 2), received->peer)));
        run(pump.wait_for_network(runtime::Clock::now() + kPatience));
        EXPECT_EQ(take_inbound(pump), datagram(50, 2)) << c.server_bind;
    }
}

TEST_P(DatagramPumpTest, HoldsDatagramsWhileOpenSslsSideIsFullAndLosesNone) {
    DatagramPump pump = open_pump(server_address_);
    // More than the pair holds; sent a few at a time so the socket's own buffer never
    // has to keep more than a handful (beyond its size the kernel drops them).
    constexpr std::uint32_t kCount = 40;
    constexpr std::size_t kSize = 8'000;
    static_assert(kCount * kSize > DatagramPump::kPairBufferBytes);
    std::uint32_t sent = 0;
    while (sent < kCount && pump.stats().inbound_stalls == 0) {
        for (int i = 0; i < 4 && sent < kCount; ++i, ++sent) {
            ASSERT_TRUE(run(server_.send_to(datagram(kSize, sent), pump_address(pump))));
        }
        ASSERT_TRUE(run(eventually(
            [&] { return pump.stats().received == sent || pump.stats().inbound_stalls > 0; })));
    }
    ASSERT_EQ(pump.stats().inbound_stalls, 1u);
    const std::uint64_t taken_while_full = pump.stats().received;
    EXPECT_LT(taken_while_full, sent);
    for (; sent < kCount; ++sent) {
        ASSERT_TRUE(run(server_.send_to(datagram(kSize, sent), pump_address(pump))));
    }
    // Nothing more is taken until OpenSSL has read and run again.
    run([]() -> Task<void> { co_await runtime::sleep_for(5ms); }());
    EXPECT_EQ(pump.stats().received, taken_while_full);

    // OpenSSL reads; every datagram arrives once and in order.
    std::uint32_t next = 0;
    ASSERT_TRUE(run(eventually([&] {
        while (auto bytes = take_inbound(pump)) {
            EXPECT_EQ(*bytes, datagram(kSize, next)) << next;
            ++next;
        }
        pump.flush_outgoing();
        return next == kCount;
    }))) << next
         << " read, " << pump.stats().received << " received, stalls "
         << pump.stats().inbound_stalls << " sent " << sent << " taken " << taken_while_full;
    EXPECT_EQ(pump.stats().received, kCount);
    EXPECT_EQ(pump.stats().dropped_truncated + pump.stats().dropped_foreign, 0u);
}

TEST_P(DatagramPumpTest, OpenSslTurnedAwayByAFullSideIsWokenOnceItsDatagramsLeave) {
    DatagramPump pump = open_pump(server_address_);
    // The sender runs and is idle.
    ASSERT_TRUE(put_outbound(pump, datagram(100, 0)));
    pump.flush_outgoing();
    ASSERT_TRUE(run(server_.receive_from(200)));
    std::uint32_t written = 1;
    while (put_outbound(pump, datagram(1200, written))) {
        ++written;
    }
    clear_openssl_errors();
    // The flush that takes them out comes while the wait is suspended.
    runtime_->spawn([](DatagramPump& flushed) -> Task<void> {
        co_await runtime::sleep_for(1ms);
        flushed.flush_outgoing();
    }(pump));
    EXPECT_TRUE(
        run(runtime::with_timeout(kPatience, pump.wait_for_network(runtime::Instant::max()))));
    ASSERT_TRUE(
        run(eventually([&] { return pump.stats().sent + pump.stats().send_losses == written; })));
    EXPECT_TRUE(put_outbound(pump, datagram(1200, written)));
}

TEST_P(DatagramPumpTest, ADatagramTheSocketCannotTakeIsLostAndTheNextOneStillGoes) {
    DatagramPump pump = open_pump(server_address_);
    ASSERT_TRUE(put_outbound(pump, datagram(65'508, 1)));  // one byte over UDP on IPv4
    ASSERT_TRUE(put_outbound(pump, datagram(1200, 2)));
    pump.flush_outgoing();
    auto received = run(server_.receive_from(70'000));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, datagram(1200, 2));
    run(pump.wait_until_sent(runtime::Clock::now() + kPatience));
    EXPECT_EQ(pump.stats().send_losses, 1u);
    EXPECT_EQ(pump.stats().sent, 1u);
    EXPECT_FALSE(pump.failure());
}

TEST_P(DatagramPumpTest, ASendTheSocketRefusesForGoodEndsThePumpAndCutsOpenSsl) {
    // Broadcast without SO_BROADCAST: the kernel refuses every send.
    const auto broadcast = SocketAddress::parse("255.255.255.255:9").value();
    DatagramPump pump = open_pump(broadcast);
    ASSERT_TRUE(put_outbound(pump, datagram(1200, 1)));
    pump.flush_outgoing();
    run(pump.wait_for_network(runtime::Clock::now() + kPatience));
    ASSERT_TRUE(pump.failure());
    EXPECT_EQ(*pump.failure(), std::error_code(EACCES, std::system_category()));
    EXPECT_FALSE(pump.sending());

    // The stack's next write fails for good instead of waiting for room.
    EXPECT_FALSE(put_outbound(pump, datagram(1, 2)));
    if (bio_pair()) {
        EXPECT_FALSE(BIO_should_retry(ssl_half_.get()));
    }

    // The failure ends one wait; later waits wait again for their time or a wake.
    pump.wake();
    run(pump.wait_for_network(runtime::Instant::max()));
}

TEST_P(DatagramPumpTest, WaitsEndOnAWakeRememberedOnceAndOnTheirTime) {
    DatagramPump pump = open_pump(server_address_);
    const auto forever = runtime::Instant::max();
    pump.wake();  // before the wait: remembered
    EXPECT_TRUE(run(runtime::with_timeout(kPatience, pump.wait_for_network(forever))));
    EXPECT_FALSE(run(runtime::with_timeout(5ms, pump.wait_for_network(forever))));  // used up
    run(pump.wait_for_network(runtime::Clock::now()));  // its time has come

    // A wake while the wait is suspended ends it.
    runtime_->spawn([](DatagramPump& woken) -> Task<void> {
        co_await runtime::sleep_for(1ms);
        woken.wake();
    }(pump));
    EXPECT_TRUE(run(runtime::with_timeout(kPatience, pump.wait_for_network(forever))));
}

TEST_P(DatagramPumpTest, WhatOpenSslQueuedBeforeThePumpStopsStillLeaves) {
    {
        DatagramPump pump = open_pump(server_address_);
        for (std::uint32_t i = 0; i < 40; ++i) {  // more than one batch
            ASSERT_TRUE(put_outbound(pump, datagram(1200, i)));
        }
        pump.flush_outgoing();
    }
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto received = run(server_.receive_from(2000));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, datagram(1200, i));
    }
    ASSERT_TRUE(run(eventually([&] { return runtime_->spawned_tasks() == 0; })));
}

TEST_P(DatagramPumpTest, AbandonedWaitsAndAPumpDestroyedMidReceiveLeaveNothingBehind) {
    {
        DatagramPump pump = open_pump(server_address_);
        // A wait destroyed while suspended leaves the pump able to serve the next one.
        auto abandoned = run(
            runtime::with_timeout(1ms, pump.wait_for_network(runtime::Clock::now() + kPatience)));
        EXPECT_FALSE(abandoned);
        ASSERT_TRUE(run(server_.send_to(datagram(10, 1), pump_address(pump))));
        run(pump.wait_for_network(runtime::Clock::now() + kPatience));
        EXPECT_EQ(take_inbound(pump), datagram(10, 1));

        // Now the pump holds a datagram it cannot hand over, with OpenSSL's side full.
        std::uint32_t sent = 2;
        while (pump.stats().inbound_stalls == 0) {
            ASSERT_TRUE(run(server_.send_to(datagram(8'000, sent++), pump_address(pump))));
            ASSERT_TRUE(run(eventually([&] {
                return pump.stats().received + 1 == sent || pump.stats().inbound_stalls > 0;
            })));
        }
        ASSERT_TRUE(put_outbound(pump, datagram(1200, 1)));
        pump.flush_outgoing();
    }
    // The pump is gone with a receive and perhaps a send on the ring: its last datagram
    // still leaves, the runtime keeps working and the ring lets go of everything.
    ASSERT_TRUE(
        run(eventually([&] { return runtime_->operations_in_flight() == idle_operations_; })));
    auto last = run(server_.receive_from(2000));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, datagram(1200, 1));
    ASSERT_TRUE(run(server_.send_to(datagram(10, 3), server_address_)));
    auto echoed = run(server_.receive_from(100));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->bytes, datagram(10, 3));
}

TEST_P(DatagramPumpTest, ABurstReachesOpenSslWholeAndInOrderBeforeTheWaitEnds) {
    const bool many = receive_mode() == ReceiveMode::Many;
    if (many && !runtime_->provide_buffers(1, 64)) {
        GTEST_SKIP() << "the kernel has no provided buffer rings";
    }
    DatagramPump pump = open_pump(server_address_);
    // Armed: the pump's receive is on the ring before the burst.
    ASSERT_TRUE(run(server_.send_to(datagram(10, 0), pump_address(pump))));
    run(pump.wait_for_network(runtime::Clock::now() + kPatience));
    ASSERT_EQ(take_inbound(pump), datagram(10, 0));
    const std::uint64_t submissions = pump.stats().receive_submissions;

    // Sent while the runtime is not looking: the socket holds them all.
    constexpr std::uint32_t kBurst = 20;
    const SocketAddress to = pump_address(pump);
    for (std::uint32_t i = 1; i <= kBurst; ++i) {
        const auto bytes = datagram(1200, i);
        ASSERT_EQ(::sendto(server_.native_handle(), bytes.data(), bytes.size(), 0, to.native(),
                           to.native_length()),
                  static_cast<ssize_t>(bytes.size()));
    }
    run(pump.wait_for_network(runtime::Clock::now() + kPatience));
    if (many) {
        // One wake-up handed over the whole burst on the receive already armed.
        EXPECT_EQ(pump.stats().received, kBurst + 1);
        EXPECT_EQ(pump.stats().receive_submissions, submissions);
    }
    ASSERT_TRUE(run(eventually([&] { return pump.stats().received == kBurst + 1; })));
    for (std::uint32_t i = 1; i <= kBurst; ++i) {
        EXPECT_EQ(take_inbound(pump), datagram(1200, i)) << i;
    }
    EXPECT_FALSE(take_inbound(pump));
}

TEST_P(DatagramPumpTest, RunsOfEqualDatagramsGoOutTogetherAndArriveWholeAndInOrder) {
    int segment = 0;
    socklen_t length = sizeof segment;
    if (::getsockopt(server_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &length) != 0) {
        GTEST_SKIP() << "the kernel has no UDP segmentation offload";
    }
    // Every round sits in the server's socket at once.
    const int receive_buffer = 1 << 20;
    ASSERT_EQ(::setsockopt(server_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                           sizeof receive_buffer),
              0);
    const std::vector<std::vector<std::size_t>> rounds = {
        std::vector<std::size_t>(70, 100),    // 64 to a send at most
        std::vector<std::size_t>(60, 1200),   // 65,507 bytes to a send at most
        {1200, 700, 1300, 1300, 1300, 5, 5},  // a shorter one ends a run, a longer one too
    };
    constexpr std::uint64_t kSegmentedSends = 2 + 2 + 2;
    // With checksums off the kernel refuses every send of several datagrams.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "segmented");
        DatagramPump pump = open_pump(server_address_);
        const int no_checksum = refused ? 1 : 0;
        ASSERT_EQ(::setsockopt(pump.native_handle(), SOL_SOCKET, SO_NO_CHECK, &no_checksum,
                               sizeof no_checksum),
                  0);
        std::uint32_t number = 0;
        for (const auto& sizes : rounds) {
            const std::uint32_t first = number;
            for (const std::size_t size : sizes) {
                ASSERT_TRUE(put_outbound(pump, datagram(size, number++)));
            }
            pump.flush_outgoing();
            for (std::uint32_t i = 0; i < sizes.size(); ++i) {
                auto received = run(runtime::with_timeout(kPatience, server_.receive_from(2000)));
                ASSERT_TRUE(received && *received) << first + i;
                EXPECT_EQ((*received)->bytes, datagram(sizes[i], first + i)) << first + i;
            }
        }
        run(pump.wait_until_sent(runtime::Clock::now() + kPatience));
        const DatagramPumpStats stats = pump.stats();
        EXPECT_EQ(stats.sent, number);
        EXPECT_EQ(stats.send_losses, 0u);
        EXPECT_EQ(stats.segmented_sends, refused ? 0 : kSegmentedSends);
        EXPECT_EQ(stats.segmented_refused, refused ? 1u : 0u);
        EXPECT_FALSE(pump.failure());
    }
}

TEST_P(DatagramPumpTest, DatagramsQueuedBehindSendsOnTheRingKeepTheirOrder) {
    int segment = 0;
    socklen_t length = sizeof segment;
    if (::getsockopt(server_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &length) != 0) {
        GTEST_SKIP() << "the kernel has no UDP segmentation offload";
    }
    // Flushed one after another before the runtime looks at the ring, as a request's
    // datagram follows an acknowledgement: single ones and runs.
    const std::vector<std::vector<std::size_t>> flushes = {
        {1200}, std::vector<std::size_t>(10, 100), {700}, std::vector<std::size_t>(5, 100), {40},
    };
    enum class Kernel { Segments, Refuses, RefusesLater };
    for (const Kernel kernel : {Kernel::Segments, Kernel::Refuses, Kernel::RefusesLater}) {
        SCOPED_TRACE(static_cast<int>(kernel));
        DatagramPump pump = open_pump(server_address_);
        // The sender runs and is idle; after a run of two, segmentation is known to work.
        const std::vector<std::size_t> first = kernel == Kernel::RefusesLater
                                                   ? std::vector<std::size_t>{10, 10}
                                                   : std::vector<std::size_t>{10};
        std::vector<std::size_t> sizes;
        for (const std::size_t size : first) {
            ASSERT_TRUE(
                put_outbound(pump, datagram(size, static_cast<std::uint32_t>(sizes.size()))));
            sizes.push_back(size);
        }
        pump.flush_outgoing();
        for (std::size_t i = 0; i < first.size(); ++i) {
            auto received = run(runtime::with_timeout(kPatience, server_.receive_from(2000)));
            ASSERT_TRUE(received && *received);
        }
        // With checksums off the kernel refuses every send of several datagrams.
        const int no_checksum = kernel == Kernel::Segments ? 0 : 1;
        ASSERT_EQ(::setsockopt(pump.native_handle(), SOL_SOCKET, SO_NO_CHECK, &no_checksum,
                               sizeof no_checksum),
                  0);
        for (const auto& flush : flushes) {
            for (const std::size_t size : flush) {
                ASSERT_TRUE(
                    put_outbound(pump, datagram(size, static_cast<std::uint32_t>(sizes.size()))));
                sizes.push_back(size);
            }
            pump.flush_outgoing();
        }
        for (auto i = static_cast<std::uint32_t>(first.size()); i < sizes.size(); ++i) {
            auto received = run(runtime::with_timeout(kPatience, server_.receive_from(2000)));
            ASSERT_TRUE(received && *received) << i;
            EXPECT_EQ((*received)->bytes, datagram(sizes[i], i)) << i;
        }
        run(pump.wait_until_sent(runtime::Clock::now() + kPatience));
        EXPECT_EQ(pump.stats().sent, sizes.size());
        EXPECT_EQ(pump.stats().segmented_refused, kernel == Kernel::Segments ? 0u : 1u);
        EXPECT_FALSE(pump.failure());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DatagramPumpTest,
    ::testing::Combine(::testing::Values(ReceiveMode::Many, ReceiveMode::OneAtATime),
                       ::testing::Values(Handoff::BioPair, Handoff::Queues)),
    [](const ::testing::TestParamInfo<std::tuple<ReceiveMode, Handoff>>& mode) {
        return std::string(std::get<0>(mode.param) == ReceiveMode::Many ? "Multishot"
                                                                        : "OneAtATime") +
               (std::get<1>(mode.param) == Handoff::BioPair ? "BioPair" : "Queues");
    });

}  // namespace
}  // namespace quorvelin::core
