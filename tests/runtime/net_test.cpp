/*
 * Runs TCP, UDP, name resolution and blocking calls over loopback on both runtimes, with the
 * stress on waits that are abandoned, ended by the peer or raced against each other. Net<R> hides
 * where the two socket families differ, so one typed test body serves both. Most tests bind a
 * listener to a free port, spawn the peer's side as a task on the same runtime, and drive the
 * client's side through block_on, which also moves the spawned task forward. The lifetimes matter:
 * spawned tasks hold references to listeners and streams that live in the test body.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "quorvelin/runtime/blocking.hpp"
#include "quorvelin/runtime/completion_net.hpp"
#include "quorvelin/runtime/readiness_net.hpp"
#include "quorvelin/runtime/resolver.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/unique_fd.hpp"
#include "quorvelin/runtime/waker.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

// The two runtimes' sockets behind one face, so each test runs on both.
template <class R>
struct Net;

// Sockets of this runtime are bound to it when they are made. Port 0 lets the system pick a free
// port, so tests read the real one back through local_address().
template <>
struct Net<testing::Readiness> {
    using Stream = readiness::TcpStream;
    using Listener = readiness::TcpListener;
    static auto listen(ReadinessRuntime& runtime) {
        return readiness::TcpListener::bind(runtime, SocketAddress::ipv4_loopback(0)).value();
    }
    static auto udp(ReadinessRuntime& runtime) {
        return readiness::UdpSocket::bind(runtime, SocketAddress::ipv4_loopback(0)).value();
    }
    // Receives one datagram into a buffer of its own and cuts it to the size received, so callers
    // can compare whole vectors. peer is written only on success.
    static Task<std::expected<std::vector<std::byte>, std::error_code>> receive(
        readiness::UdpSocket& socket, SocketAddress& peer) {
        std::vector<std::byte> buffer(2048);
        auto received = co_await socket.receive_from(buffer);
        if (!received)
            co_return std::unexpected(received.error());
        buffer.resize(received->size);
        peer = received->peer;
        co_return buffer;
    }
};

// Here binding needs no runtime, so the parameter is there just to match the other specialization.
template <>
struct Net<testing::Completion> {
    using Stream = completion::TcpStream;
    using Listener = completion::TcpListener;
    static auto listen(CompletionRuntime&) {
        return completion::TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
    }
    static auto udp(CompletionRuntime&) {
        return completion::UdpSocket::bind("127.0.0.1:0").value();
    }
    // This receive takes a size instead of a buffer and hands the bytes back in its result, so
    // they are moved out rather than cut to length here.
    static Task<std::expected<std::vector<std::byte>, std::error_code>> receive(
        completion::UdpSocket& socket, SocketAddress& peer) {
        auto received = co_await socket.receive_from(2048);
        if (!received)
            co_return std::unexpected(received.error());
        peer = received->peer;
        co_return std::move(received->bytes);
    }
};

template <class R>
class NetTest : public ::testing::Test {};
TYPED_TEST_SUITE(NetTest, testing::Runtimes, testing::RuntimeNames);

// Bytes that make lost or shifted data show up: they start 7, 38, 69 and wrap at 256, so index 9
// gives 286 & 0xFF = 30. As 31 is odd, the pattern repeats only after 256 bytes.
std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::byte>((i * 31 + 7) & 0xFF);
    return bytes;
}

// Takes the stream by value, so the coroutine owns the connection and closes it when it ends. A
// read of 0 bytes is the peer's end and stops the loop just as an error does.
template <class Stream>
Task<void> echo(Stream stream) {
    std::vector<std::byte> buffer(64 * 1024);
    for (;;) {
        auto count = co_await stream.read(buffer);
        if (!count || *count == 0)
            co_return;
        if (!co_await stream.write_all(std::span<const std::byte>(buffer.data(), *count)))
            co_return;
    }
}

// Holds the listener by reference across the accept, so the listener must stay in place until a
// connection has come or the task is gone.
template <class Listener>
Task<void> serve_echo(Listener& listener) {
    auto accepted = co_await listener.accept();
    if (accepted)
        co_await echo(std::move(*accepted));
}

// An echo server for one connection on `runtime`, listening while this lives.
template <class R>
struct EchoServer {
    template <class Runtime>
    explicit EchoServer(Runtime& runtime)
        : listener(Net<R>::listen(runtime)), address(listener.local_address().value()) {
        runtime.spawn(serve_echo(listener));
    }
    // Must stay declared before address: members are initialised in this order, and address is
    // read from the bound listener.
    typename Net<R>::Listener listener;
    SocketAddress address;
};

// Collects reads until size bytes are there, since one stream read may return fewer. An end or an
// error gives a shorter vector instead of a failure, so callers notice it by comparing with what
// they expect; a size of 0 returns without reading.
template <class Stream>
Task<std::vector<std::byte>> read_exactly(Stream& stream, std::size_t size) {
    std::vector<std::byte> out(size);
    std::size_t filled = 0;
    while (filled < size) {
        auto count = co_await stream.read(std::span<std::byte>(out).subspan(filled));
        if (!count || *count == 0)
            break;
        filled += *count;
    }
    out.resize(filled);
    co_return out;
}

TYPED_TEST(NetTest, TcpReaderAndWriterWaitOnOneSocketAtOnce) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    EchoServer<TypeParam> server(*runtime);
    // Far more than the socket buffers hold: the write must wait for the echo to be
    // read while the read waits for the echo to arrive.
    const auto sent = pattern(8 * 1024 * 1024);
    // The coroutine gets what it needs as parameters, which its frame keeps, where captures would
    // live in the lambda object. bytes is a reference, good here because block_on returns before
    // sent goes away.
    auto received = runtime->block_on([](SocketAddress to, const std::vector<std::byte>& bytes)
                                          -> Task<std::vector<std::byte>> {
        auto stream = co_await N::Stream::connect(to);
        if (!stream)
            co_return std::vector<std::byte>{};
        EXPECT_TRUE(stream->set_nodelay(true).has_value());
        std::vector<std::byte> echoed;
        auto reader = [](typename N::Stream& s, std::size_t size,
                         std::vector<std::byte>& out) -> Task<void> {
            out = co_await read_exactly(s, size);
        };
        auto writer = [](typename N::Stream& s, const std::vector<std::byte>& data) -> Task<void> {
            auto written = co_await s.write_all(data);
            EXPECT_TRUE(written.has_value());
            co_await sleep_for(24h);  // keep the race open until the reader is done
        };
        // Index 0 means that the reader won. If the two directions could not wait at the same
        // time, the writer would fill the buffers and neither side would get on.
        auto outcome = co_await race(reader(*stream, bytes.size(), echoed), writer(*stream, bytes));
        EXPECT_EQ(outcome.index(), 0U);
        co_return echoed;
    }(server.address, sent));
    EXPECT_TRUE(received == sent);
}

TYPED_TEST(NetTest, AbandonedReadLeavesTheSocketUsable) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    EchoServer<TypeParam> server(*runtime);
    auto ok = runtime->block_on([](SocketAddress to) -> Task<bool> {
        auto stream = co_await N::Stream::connect(to);
        if (!stream)
            co_return false;
        std::vector<std::byte> buffer(16);
        // Nothing to read yet: the read is abandoned mid-wait (a ring operation is
        // cancelled and its buffer kept until its completion is collected).
        auto nothing = co_await with_timeout(2ms, stream->read(buffer));
        // The outer result is empty only when the time ran out; a read that ended by itself, even
        // with an error, would have a value here.
        if (nothing.has_value())
            co_return false;
        const auto hello = pattern(5);
        if (!co_await stream->write_all(hello))
            co_return false;
        auto echoed = co_await read_exactly(*stream, hello.size());
        co_return echoed == hello;
    }(server.address));
    EXPECT_TRUE(ok);
    // Only the completion runtime is asked for its operations in flight; for the other type this
    // branch is not instantiated.
    if constexpr (std::is_same_v<TypeParam, testing::Completion>) {
        // The cancelled read's completion is collected within a few polls; then only
        // the runtime's own wake read stays on the ring.
        for (int i = 0; i < 1000 && runtime->operations_in_flight() > 1; ++i) {
            // Each short nap drives the runtime, which is what lets it collect completions; the
            // loop's limit turns a leaked operation into a failure rather than a hang.
            runtime->block_on(testing::nap(1ms));
        }
        EXPECT_EQ(runtime->operations_in_flight(), 1U);
    }
}

TYPED_TEST(NetTest, ReadsAfterAShortReadGetLaterBytesAndTheEnd) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    EchoServer<TypeParam> server(*runtime);
    auto ok = runtime->block_on([](SocketAddress to) -> Task<bool> {
        auto stream = co_await N::Stream::connect(to);
        if (!stream)
            co_return false;
        // Each echo is read into a larger buffer (a short read); every other one arrives
        // while nobody reads, its readiness seen by the runtime alone.
        for (std::size_t round = 0; round < 4; ++round) {
            // The rounds send 10, 11, 12 and 13 bytes, so a round that got bytes of another one
            // would differ in length too.
            const auto sent = pattern(10 + round);
            if (!co_await stream->write_all(sent))
                co_return false;
            if (round % 2 == 1)
                co_await testing::nap(20ms);
            std::vector<std::byte> buffer(64);
            auto read = co_await with_timeout(5s, stream->read(buffer));
            if (!read || !*read)
                co_return false;
            buffer.resize(**read);
            // The first read may hold just part of the echo. When it held all of it, the size
            // asked for here is 0 and nothing more is read.
            auto rest = co_await read_exactly(*stream, sent.size() - buffer.size());
            buffer.insert(buffer.end(), rest.begin(), rest.end());
            EXPECT_EQ(buffer, sent) << round;
        }
        // The peer's end after a short read.
        if (!stream->shutdown_write())
            co_return false;
        // Shutting down the write side gives the echo task a read of 0; it then ends and closes
        // its stream, and that close is the end awaited here.
        std::vector<std::byte> buffer(64);
        auto end = co_await with_timeout(5s, stream->read(buffer));
        // The first test catches the timeout, the second an error from the read itself.
        if (!end || !*end)
            co_return false;
        co_return **end == 0;
    }(server.address));
    EXPECT_TRUE(ok);
}

// A look that found the socket quiet is as old as the break after it in which nobody drove
// the runtime: bytes that arrived in the break are not hidden by it.
TEST(ReadinessNet, AQuietSocketIsNotTrustedAcrossABreakInDriving) {
    auto runtime = ReadinessRuntime::create().value();
    auto listener = readiness::TcpListener::bind(*runtime, SocketAddress::ipv4_loopback(0)).value();
    // Both ends live outside the coroutine, so the connection stays open through the break between
    // the two block_on calls.
    std::optional<readiness::TcpStream> client;
    std::optional<readiness::TcpStream> server;
    runtime->block_on([&]() -> Task<void> {
        // One task can connect first and accept afterwards, because the kernel completes the
        // handshake for a listening socket before anyone accepts.
        auto connected = co_await readiness::TcpStream::connect(listener.local_address().value());
        auto accepted = co_await listener.accept();
        if (!connected || !accepted)
            co_return;
        client = std::move(*connected);
        server = std::move(*accepted);
        std::array<std::byte, 8> buffer{};
        EXPECT_FALSE(client->try_read(buffer));  // empties the socket
        co_await testing::nap(5ms);              // a look without an event
        EXPECT_FALSE(client->may_have_input());
    }());
    // Also catches the early return above, which leaves both ends empty.
    ASSERT_TRUE(client && server);
    const std::byte byte{7};
    // Sent by a plain system call while nobody drives the runtime, so the runtime has had no
    // chance to see the byte arrive.
    ASSERT_EQ(::send(server->native_handle(), &byte, 1, MSG_NOSIGNAL), 1);
    // Sleeps the thread rather than awaiting a nap, since a nap would drive the runtime and end
    // the break being tested.
    std::this_thread::sleep_for(5ms);
    runtime->block_on([&]() -> Task<void> {
        EXPECT_TRUE(client->may_have_input());
        co_return;
    }());
}

// Accepts one connection, sends `bytes`, waits `hold`, then ends it with a FIN or a RST.
template <class Listener>
Task<void> send_and_end(Listener& listener, std::vector<std::byte> bytes, bool reset,
                        Clock::duration hold = {}) {
    // The accepted stream belongs to this coroutine, so returning closes the connection; that
    // close sends the FIN, or the RST when it was prepared below.
    auto accepted = co_await listener.accept();
    if (!accepted || !co_await accepted->write_all(bytes))
        co_return;
    co_await testing::nap(hold);
    if (reset) {
        // Linger switched on with a time of zero makes the close abort the connection with a RST
        // instead of ending it in order.
        const linger abort{1, 0};
        ::setsockopt(accepted->native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

TYPED_TEST(NetTest, PeerEndQueuedBehindBytesIsReadAtOnce) {
    using N = Net<TypeParam>;
    // The bytes and the end arrive together, and the runtime sees them before anyone
    // reads: the read after the bytes must not wait for news that never comes.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "fin");
        auto runtime = TypeParam::make();
        auto listener = N::listen(*runtime);
        const auto sent = pattern(5);
        runtime->spawn(send_and_end(listener, sent, reset));
        auto outcome = runtime->block_on(
            [](SocketAddress to,
               std::size_t expected) -> Task<std::expected<std::size_t, std::error_code>> {
                auto stream = co_await N::Stream::connect(to);
                if (!stream)
                    co_return std::unexpected(stream.error());
                // Long enough for the bytes and the end behind them to be queued before the first
                // read.
                co_await testing::nap(50ms);
                std::vector<std::byte> buffer(64);
                auto first = co_await stream->read(buffer);
                EXPECT_TRUE(first.has_value() && *first == expected);
                auto end = co_await with_timeout(2s, stream->read(buffer));
                if (!end)
                    co_return std::unexpected(std::make_error_code(std::errc::timed_out));
                // Passes on the read's own result: a count of 0 for a FIN, or the error for a RST.
                co_return *end;
            }(listener.local_address().value(), sent.size()));
        if (reset) {
            // A read that succeeded gives an empty error code here, which does not equal
            // connection_reset.
            EXPECT_EQ(outcome.error_or(std::error_code()), std::errc::connection_reset);
        } else {
            // An error or a timeout becomes 99, which cannot be mistaken for the 0 of an orderly
            // end.
            EXPECT_EQ(outcome.value_or(99), 0U);
        }
    }
}

TYPED_TEST(NetTest, WriteToAResetPeerFailsWithoutASignal) {
    using N = Net<TypeParam>;
    // Blocked on this thread, a SIGPIPE the writes raised would stay pending here.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    sigset_t saved;
    // Keeps the old mask so that it can be put back at the end.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &broken_pipe, &saved), 0);
    auto runtime = TypeParam::make();
    auto listener = N::listen(*runtime);
    // Held a moment, so that the connect completes before the reset.
    runtime->spawn(send_and_end(listener, {}, true, 20ms));
    // Returns how many of the three writes failed, or -1 when the connect itself failed, so the
    // two cannot be confused.
    const auto failures = runtime->block_on([](SocketAddress to) -> Task<int> {
        auto stream = co_await N::Stream::connect(to);
        if (!stream)
            co_return -1;
        // Outlasts the 20 ms for which the peer holds the connection, so the reset has arrived
        // before the first write.
        co_await testing::nap(50ms);
        // The first write after the reset reports it; the ones after find a broken pipe.
        int failed = 0;
        const auto bytes = pattern(16);
        for (int i = 0; i < 3; ++i) {
            auto written = co_await stream->write(std::span<const std::byte>(bytes));
            failed += written ? 0 : 1;
        }
        co_return failed;
    }(listener.local_address().value()));
    EXPECT_EQ(failures, 3);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    const timespec no_wait{};
    // Takes up pending SIGPIPEs before the mask is restored. One left over would be delivered on
    // unblocking, and its default action ends the process. The zero timeout makes the call return
    // at once when none is pending.
    while (sigtimedwait(&broken_pipe, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Moves the accepted stream into the caller's variable, so the connection stays open and unread
// after this task ends. Dropped here, it would close, and the peer's write would fail instead of
// waiting.
template <class Listener, class Stream>
Task<void> accept_and_hold(Listener& listener, Stream& held) {
    auto accepted = co_await listener.accept();
    if (accepted)
        held = std::move(*accepted);
}

TYPED_TEST(NetTest, AbandonedWriteToAPeerThatDoesNotReadIsCleanedUp) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    auto listener = N::listen(*runtime);
    const auto address = listener.local_address().value();
    typename N::Stream held;
    runtime->spawn(accept_and_hold(listener, held));
    auto abandoned = runtime->block_on([](SocketAddress to) -> Task<bool> {
        auto stream = co_await N::Stream::connect(to);
        if (!stream)
            co_return false;
        // Far more than the socket buffers take while nobody reads: the write waits
        // and is abandoned mid-way.
        const auto bytes = pattern(32 * 1024 * 1024);
        auto outcome = co_await with_timeout(5ms, stream->write_all(bytes));
        // True only if the deadline cut the write short: a write that finished or failed in time
        // has a value and gives false.
        co_return !outcome.has_value();
    }(address));
    EXPECT_TRUE(abandoned);
    if constexpr (std::is_same_v<TypeParam, testing::Completion>) {
        for (int i = 0; i < 1000 && runtime->operations_in_flight() > 1; ++i) {
            // As with the abandoned read, napping drives the runtime until the cancelled write's
            // completion is collected and one operation is left.
            runtime->block_on(testing::nap(1ms));
        }
        EXPECT_EQ(runtime->operations_in_flight(), 1U);
    }
}

TYPED_TEST(NetTest, ConnectToAClosedPortFailsWithTheSystemError) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    SocketAddress closed;
    {
        // Binds only to learn a port that was free, then closes the listener at the end of the
        // block, so that nothing listens there when the connect is made.
        auto listener = N::listen(*runtime);
        closed = listener.local_address().value();
    }
    auto result = runtime->block_on(
        [](SocketAddress to) -> Task<std::expected<typename N::Stream, std::error_code>> {
            co_return co_await N::Stream::connect(to);
        }(closed));
    ASSERT_FALSE(result.has_value());
    // The comparison goes through the portable error condition, so it holds for the system's own
    // error code.
    EXPECT_EQ(result.error(), std::errc::connection_refused);
    EXPECT_FALSE(result.error().message().empty());
}

TYPED_TEST(NetTest, UdpDatagramsTravelBothWays) {
    using N = Net<TypeParam>;
    auto runtime = TypeParam::make();
    auto left = N::udp(*runtime);
    auto right = N::udp(*runtime);
    const auto left_address = left.local_address().value();
    const auto right_address = right.local_address().value();
    auto ok = runtime->block_on([](auto& a, auto& b, SocketAddress a_address,
                                   SocketAddress b_address) -> Task<bool> {
        SocketAddress peer;
        // Abandon one receive first; the socket keeps working.
        auto nothing = co_await with_timeout(2ms, N::receive(b, peer));
        if (nothing.has_value())
            co_return false;
        const auto datagram = pattern(1200);
        auto sent = co_await a.send_to(std::span<const std::byte>(datagram), b_address);
        if (!sent || *sent != datagram.size())
            co_return false;
        auto got = co_await N::receive(b, peer);
        // The datagram must arrive whole, and its sender must be the address that the other socket
        // reported for itself.
        if (!got || *got != datagram || !(peer == a_address))
            co_return false;
        auto back = co_await b.send_to(std::span<const std::byte>(datagram).first(10), a_address);
        if (!back)
            co_return false;
        auto reply = co_await N::receive(a, peer);
        // A datagram far shorter than the receive buffer must come back as exactly 10 bytes,
        // without the unused rest.
        co_return reply && reply->size() == 10 && peer == b_address;
    }(left, right, left_address, right_address));
    EXPECT_TRUE(ok);
}

// A runtime that keeps polling before it sleeps must still take each kind of event as it
// comes, not when its window is over: a timer, a wake from another thread, a datagram.
TYPED_TEST(NetTest, AnIdleSpinningRuntimeTakesEventsAsTheyCome) {
    using N = Net<TypeParam>;
    constexpr auto kWindow = 5s;
    auto runtime = TypeParam::make();
    // Taught by waits that all ended at once, the window grants its whole limit.
    SpinWindow window(kWindow);
    // One instant serves as both times of each record, so the waits count as having taken no time
    // at all.
    const Instant taught = Clock::now();
    for (int wait = 0; wait < 10; ++wait)
        window.record(taught, taught, {});
    ASSERT_EQ(window.grant(Clock::now()), kWindow);
    runtime->set_idle_spin(&window);
    auto receiver = N::udp(*runtime);
    const auto address = receiver.local_address().value();
    // Half the window, 2.5 s, separates the two cases: an event taken as it comes ends the wait
    // after a few milliseconds, while one noticed only when the spinning stops would take about 5
    // s.
    const auto within_window = [&](Task<void> event, const char* name) {
        const Instant start = Clock::now();
        runtime->block_on(std::move(event));
        EXPECT_LT(Clock::now() - start, kWindow / 2) << name;
    };

    within_window(testing::nap(2ms), "timer");

    WakeSignal signal;
    // The waker is taken before the thread starts, so the thread uses that handle and not the
    // signal itself.
    std::thread waking([waker = signal.waker()] {
        std::this_thread::sleep_for(2ms);
        waker.wake();
    });
    within_window([](WakeSignal& s) -> Task<void> { co_await s.wait(); }(signal), "wake");
    waking.join();

    std::thread sending([address] {
        std::this_thread::sleep_for(2ms);
        // A plain socket on another thread sends the datagram, so the runtime can learn of it only
        // by looking at its own socket.
        const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const char byte = 'x';
        ASSERT_EQ(::sendto(socket.get(), &byte, 1, 0, address.native(), sizeof(sockaddr_in)), 1);
    });
    within_window(
        [](auto& in) -> Task<void> {
            SocketAddress peer;
            (void)co_await N::receive(in, peer);
        }(receiver),
        "datagram");
    sending.join();
}

// Chains address entries by hand, so the result does not depend on the machine's resolver.
TEST(Resolver, AnswerWithoutIpAddressesIsAnEmptyListNotAnError) {
    EXPECT_TRUE(resolved_addresses(nullptr, 80).empty());

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo duplicate{};
    duplicate.ai_family = AF_INET;
    duplicate.ai_addr = reinterpret_cast<sockaddr*>(&ipv4);
    duplicate.ai_addrlen = sizeof ipv4;
    // Copied before the link is set, so duplicate keeps a null ai_next and ends the list.
    addrinfo first = duplicate;
    first.ai_next = &duplicate;
    addrinfo other_family{};
    other_family.ai_family = AF_UNIX;
    other_family.ai_addr = reinterpret_cast<sockaddr*>(&local);
    other_family.ai_addrlen = sizeof local;
    EXPECT_TRUE(resolved_addresses(&other_family, 80).empty());

    other_family.ai_next = &first;
    // The list is now a Unix entry followed by the same IPv4 address twice. The Unix entry is
    // skipped and the pair becomes one address; the port comes from the argument, as the entry's
    // own port is 0.
    EXPECT_EQ(resolved_addresses(&other_family, 80),
              std::vector<SocketAddress>{SocketAddress::ipv4_loopback(80)});
}

TYPED_TEST(NetTest, ResolverAndBlockingPoolSurviveAbandonedCalls) {
    auto runtime = TypeParam::make();
    auto local = runtime->block_on(resolve("localhost", 4433));
    ASSERT_TRUE(local.has_value()) << local.error().message;
    for (const auto& address : *local)
        EXPECT_EQ(address.port(), 4433);
    // Either loopback family will do, since machines differ in what localhost resolves to.
    EXPECT_TRUE(std::ranges::any_of(*local, [](const SocketAddress& a) {
        return a == SocketAddress::ipv4_loopback(4433) || a == SocketAddress::ipv6_loopback(4433);
    }));
    auto literal = runtime->block_on(resolve("192.0.2.7", 1));
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->front().to_string(), "192.0.2.7:1");
    // The top-level domain .invalid is reserved, so this name is never registered and the lookup
    // has to fail.
    auto missing = runtime->block_on(resolve("name.invalid", 1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().message.empty());

    // Abandoned while the pool thread still works: the call finishes into memory it owns.
    auto abandoned = runtime->block_on(with_timeout(1ms, run_blocking([] {
                                                        std::this_thread::sleep_for(200ms);
                                                        return std::vector<int>(1000, 1);
                                                    })));
    EXPECT_FALSE(abandoned.has_value());
    // Abandoned while still queued behind busy pool threads: the lookup runs after its
    // task is gone.
    for (int i = 0; i < 4; ++i) {
        // Without captures the lambda object may vanish while the spawned task lives on: nothing
        // in the coroutine refers to it.
        runtime->spawn([]() -> Task<void> {
            auto slept = co_await run_blocking([] { std::this_thread::sleep_for(200ms); });
            static_cast<void>(slept);
        }());
    }
    runtime->block_on(testing::settle(1));  // the sleeps take every pool thread first
    // The 5 ms end long before the 200 ms sleeps, so the lookup loses its caller while it is still
    // queued.
    auto abandoned_lookup = runtime->block_on(with_timeout(5ms, resolve("localhost", 1)));
    EXPECT_FALSE(abandoned_lookup.has_value());
    // An ordinary call must still get its result after the abandoned ones, which shows that the
    // pool has not been left stuck.
    auto sum = runtime->block_on(run_blocking([] { return 6 * 7; }));
    EXPECT_EQ(sum, 42);
}

}  // namespace
}  // namespace quorvelin::runtime
