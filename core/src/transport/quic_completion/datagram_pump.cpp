#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/transport/quic/bio_address.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/completion_net.hpp"
#include "quorvelin/runtime/errors.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace detail {

struct DatagramPumpState {
    DatagramPumpState(runtime::CompletionRuntime& ring, runtime::completion::UdpSocket udp,
                      runtime::SocketAddress peer, DatagramPump::ReceiveMode mode)
        : runtime(ring), socket(std::move(udp)), server(peer), receive_mode(mode) {}

    runtime::CompletionRuntime& runtime;
    runtime::completion::UdpSocket socket;
    runtime::SocketAddress server;
    DatagramPump::ReceiveMode receive_mode;
    BioPtr network_half;  // ours: the ring's side
    BioPtr ssl_half;      // OpenSSL's side; our own reference

    runtime::Notify outgoing;  // OpenSSL queued datagrams: the sender has work
    runtime::Notify room;      // OpenSSL ran: a held datagram may fit now
    runtime::Notify network;   // for wait_for_network: datagrams, wakes, failure
    runtime::Notify sent;      // the sender went idle
    runtime::Notify stop;

    bool woken = false;
    std::size_t sends_in_flight = 0;
    // Finished send operations kept for the next batch, buffers and all.
    std::vector<std::unique_ptr<runtime::detail::RingOperation>> spare_sends;
    bool holding_inbound = false;
    bool failure_announced = false;
    std::optional<std::error_code> failure;
    DatagramPumpStats stats;
};

}  // namespace detail

namespace {

using State = detail::DatagramPumpState;
using RingOperation = runtime::detail::RingOperation;
using runtime::ProvidedBuffers;

// Every UDP payload fits (65,535 minus the IPv4 and UDP headers is the most; IPv6
// jumbograms never reach a socket like this one).
constexpr std::size_t kReceiveCapacity = 65'536;
// Sends submitted to the ring before their completions are collected.
constexpr std::size_t kSendBatch = 32;
// Send operations whose buffer grew beyond this (an unusually large datagram) are not
// kept for reuse.
constexpr std::size_t kSpareSendCapacity = 4096;
// How long a stopped pump keeps sending what OpenSSL queued before the stop.
constexpr auto kStopSendBound = std::chrono::seconds(1);
// Buffers of the multishot receive: a burst of this many datagrams reaches OpenSSL in one
// wake-up of the runtime; untouched pages of a buffer cost nothing.
constexpr unsigned kReceiveBuffers = 64;
constexpr std::size_t kReceiveBufferBytes =
    sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_storage) + kReceiveCapacity;
// Receive failures in a row that still count as passing trouble.
constexpr int kReceiveRetryLimit = 64;

// Errors after which the socket goes on working: the datagram is lost, or the receive
// is simply tried again. Anything else ends the pump.
bool is_passing(int error) {
    switch (error) {
        case EAGAIN:
        case EINTR:
        case ENOBUFS:
        case ENOMEM:
        case EMSGSIZE:
        case ECONNREFUSED:
            return true;
        default:
            return false;
    }
}

void fail(State& state, std::error_code error) {
    if (state.failure) {
        return;
    }
    state.failure = error;
    state.sent.notify_all();
    // Freeing our half ends the pair: OpenSSL's next read or write on its half fails for
    // good, so its connection ends with a network error instead of waiting for its idle
    // timeout.
    state.network_half.reset();
    state.network.notify_all();
}

// Bytes of the next datagram OpenSSL queued for sending, 0 when none (or cut off).
std::size_t next_outgoing(const State& state) {
    return state.network_half ? BIO_ctrl_pending(state.network_half.get()) : 0;
}

bool inbound_waiting(const State& state) {
    return !state.failure && BIO_ctrl_pending(state.ssl_half.get()) > 0;
}

// Writes one datagram into OpenSSL's side: false when the side is full for now (an
// empty side takes the largest datagram with room to spare) or cut off.
bool deliver(State& state, std::span<const std::byte> datagram) {
    if (!state.network_half) {
        return false;
    }
    ERR_clear_error();
    const int written =
        BIO_write(state.network_half.get(), datagram.data(), static_cast<int>(datagram.size()));
    if (written > 0) {
        ++state.stats.received;
        state.network.notify_all();
        return true;
    }
    ERR_clear_error();
    return false;
}

// Hands one datagram from the socket to OpenSSL, or counts why not. While OpenSSL's side
// is full it holds the datagram, and the caller receives nothing more until it is in:
// the socket buffers what arrives meanwhile.
runtime::Task<void> take_datagram(State& state, std::span<const std::byte> datagram, bool truncated,
                                  const sockaddr* source_name, socklen_t source_length) {
    if (truncated) {
        ++state.stats.dropped_truncated;
        co_return;
    }
    const auto source = runtime::SocketAddress::from_native(source_name, source_length);
    if (!source || !(*source == state.server)) {
        ++state.stats.dropped_foreign;
        co_return;
    }
    if (datagram.empty() || deliver(state, datagram)) {
        co_return;  // the pair carries no empty datagrams, and QUIC has none
    }
    ++state.stats.inbound_stalls;
    state.holding_inbound = true;
    state.network.notify_all();
    while (!deliver(state, datagram) && !state.failure) {
        co_await state.room.notified();
    }
    state.holding_inbound = false;
}

// A receive that failed: true when it is passing trouble worth another try, otherwise the
// pump has failed.
bool retry_receive(State& state, int result, int& failures_in_a_row) {
    if (is_passing(-result) && ++failures_in_a_row <= kReceiveRetryLimit) {
        ++state.stats.receive_retries;
        return true;
    }
    fail(state, runtime::ring_error(result));
    return false;
}

std::unique_ptr<RingOperation> prepare_receive(State& state, std::unique_ptr<RingOperation> op) {
    if (!op) {
        op = std::make_unique<RingOperation>();
        op->buffer.resize(kReceiveCapacity);
    }
    op->result = 0;
    op->completed = false;
    op->address = {};
    op->message = {};
    op->point_message_at_buffer(sizeof op->address);
    io_uring_sqe& entry = state.runtime.prepare(*op);
    ++state.stats.receive_submissions;
    // MSG_TRUNC: the result is the datagram's real length, so a cut one is recognised.
    io_uring_prep_recvmsg(&entry, state.socket.native_handle(), &op->message, MSG_TRUNC);
    return op;
}

// Where the kernel has no multishot receives: one receive on the ring at a time.
runtime::Task<void> receive_one_at_a_time(State& state) {
    std::unique_ptr<RingOperation> op;
    int failures_in_a_row = 0;
    while (!state.failure) {
        op = co_await state.runtime.wait(prepare_receive(state, std::move(op)));
        if (op->result < 0) {
            if (!retry_receive(state, op->result, failures_in_a_row)) {
                co_return;
            }
            continue;
        }
        failures_in_a_row = 0;
        const auto length = static_cast<std::size_t>(op->result);
        const bool truncated = length > op->buffer.size();
        co_await take_datagram(
            state,
            std::span<const std::byte>(op->buffer.data(), std::min(length, op->buffer.size())),
            truncated, reinterpret_cast<const sockaddr*>(&op->address), op->message.msg_namelen);
    }
}

void arm_multishot_receive(State& state, runtime::CompletionRuntime::Multishot& receive) {
    runtime::detail::MultishotOperation& op = receive.operation();
    io_uring_sqe& entry = receive.arm();
    ++state.stats.receive_submissions;
    // MSG_TRUNC: the payload length reported is the datagram's real one.
    io_uring_prep_recvmsg_multishot(&entry, state.socket.native_handle(), &op.message, MSG_TRUNC);
    entry.flags |= IOSQE_BUFFER_SELECT;
    entry.buf_group = op.buffers->group();
}

// One multishot receive taking datagrams into provided buffers: every datagram that
// arrived by the time the runtime looks at the ring is handed to OpenSSL before the
// engine runs its next round of events. Completions come in the socket's order. When
// every buffer is taken the receive ends and is armed again once they are back. Returns
// false, having received nothing, where the kernel refuses multishot receives.
runtime::Task<bool> receive_many(State& state, std::unique_ptr<ProvidedBuffers> buffers) {
    auto op = std::make_unique<runtime::detail::MultishotOperation>();
    op->message.msg_namelen = sizeof(sockaddr_storage);
    op->buffers = std::move(buffers);
    runtime::CompletionRuntime::Multishot receive(state.runtime, std::move(op));
    msghdr& header = receive.operation().message;
    ProvidedBuffers& pool = *receive.operation().buffers;
    bool received_any = false;
    int failures_in_a_row = 0;
    while (!state.failure) {
        if (!receive.armed() && receive.operation().completions.empty()) {
            arm_multishot_receive(state, receive);
        }
        const runtime::detail::MultishotCompletion done = co_await receive.next();
        if ((done.flags & IORING_CQE_F_BUFFER) == 0) {
            if (done.result == -ENOBUFS) {
                continue;  // every buffer was taken; they are back by now
            }
            if (done.result == -EINVAL && !received_any) {
                co_return false;
            }
            if (done.result < 0 && !retry_receive(state, done.result, failures_in_a_row)) {
                co_return true;
            }
            continue;
        }
        const auto id = static_cast<std::uint16_t>(done.flags >> IORING_CQE_BUFFER_SHIFT);
        const std::span<std::byte> buffer = pool.buffer(id);
        received_any = true;
        failures_in_a_row = 0;
        io_uring_recvmsg_out* out =
            done.result < 0 ? nullptr
                            : io_uring_recvmsg_validate(buffer.data(), done.result, &header);
        if (out != nullptr) {
            const auto payload =
                static_cast<const std::byte*>(io_uring_recvmsg_payload(out, &header));
            const std::size_t length = io_uring_recvmsg_payload_length(out, done.result, &header);
            const bool truncated = (out->flags & MSG_TRUNC) != 0 || out->payloadlen > length ||
                                   out->namelen > header.msg_namelen;
            co_await take_datagram(state, std::span<const std::byte>(payload, length), truncated,
                                   static_cast<const sockaddr*>(io_uring_recvmsg_name(out)),
                                   out->namelen);
        } else {
            ++state.stats.dropped_truncated;
        }
        pool.give_back(id);
    }
    co_return true;
}

runtime::Task<void> receive_loop(State& state) {
    if (state.receive_mode == DatagramPump::ReceiveMode::Many) {
        if (auto buffers = state.runtime.provide_buffers(kReceiveBuffers, kReceiveBufferBytes)) {
            if (co_await receive_many(state, std::move(*buffers))) {
                co_return;
            }
        }
    }
    co_await receive_one_at_a_time(state);
}

// Sends one batch of what OpenSSL queued and collects the completions.
runtime::Task<void> send_batch(State& state) {
    // A nearly full side may have held OpenSSL back; it may write again once the batch
    // is out of the pair.
    const bool openssl_held_back = BIO_ctrl_get_write_guarantee(state.ssl_half.get()) == 0;
    // In the task's frame: a batch costs no allocation beyond its operations.
    std::array<std::optional<runtime::CompletionRuntime::OperationAwaiter>, kSendBatch> batch;
    std::size_t queued = 0;
    for (std::size_t size = next_outgoing(state); size > 0 && queued < kSendBatch;
         size = next_outgoing(state)) {
        std::unique_ptr<RingOperation> op;
        if (state.spare_sends.empty()) {
            op = std::make_unique<RingOperation>();
        } else {
            op = std::move(state.spare_sends.back());
            state.spare_sends.pop_back();
            op->result = 0;
            op->completed = false;
        }
        op->buffer.resize(size);
        const int taken =
            BIO_read(state.network_half.get(), op->buffer.data(), static_cast<int>(size));
        if (taken <= 0) {
            break;
        }
        op->buffer.resize(static_cast<std::size_t>(taken));
        std::memcpy(&op->address, state.server.native(), state.server.native_length());
        op->address_length = state.server.native_length();
        op->point_message_at_buffer(op->address_length);
        io_uring_sqe& entry = state.runtime.prepare(*op);
        io_uring_prep_sendmsg(&entry, state.socket.native_handle(), &op->message, MSG_NOSIGNAL);
        batch[queued++].emplace(state.runtime, std::move(op));
    }
    state.sends_in_flight = queued;
    if (openssl_held_back) {
        state.network.notify_all();
    }
    for (std::size_t index = 0; index < queued; ++index) {
        std::unique_ptr<RingOperation> done = co_await *batch[index];
        --state.sends_in_flight;
        const int result = done->result;
        if (done->buffer.capacity() <= kSpareSendCapacity) {
            state.spare_sends.push_back(std::move(done));
        }
        if (result >= 0) {
            ++state.stats.sent;
        } else if (is_passing(-result)) {
            ++state.stats.send_losses;
        } else {
            fail(state, runtime::ring_error(result));
        }
    }
}

runtime::Task<void> send_loop(State& state) {
    while (!state.failure) {
        if (next_outgoing(state) == 0) {
            state.sent.notify_all();
            co_await state.outgoing.notified();
            continue;
        }
        co_await send_batch(state);
    }
}

// What OpenSSL queued before the pump was stopped (a connection's close, typically).
runtime::Task<void> send_remaining(State& state) {
    while (!state.failure && next_outgoing(state) > 0) {
        co_await send_batch(state);
    }
}

runtime::Task<void> run_until_failed(State& state) {
    co_await runtime::race(receive_loop(state), send_loop(state));
}

runtime::Task<void> until_stopped(State& state) {
    co_await state.stop.notified();
}

// The pump's task: both loops until a failure or the owner's stop, then (after a stop)
// a short while to send what OpenSSL had queued. The state, and with it the socket,
// lives as long as the task does.
runtime::Task<void> run_pump(std::shared_ptr<State> state) {
    co_await runtime::race(run_until_failed(*state), until_stopped(*state));
    state->sends_in_flight = 0;  // an interrupted batch was cancelled on the ring
    static_cast<void>(co_await runtime::with_timeout(kStopSendBound, send_remaining(*state)));
}

runtime::Task<void> until_notified(runtime::Notify& notify) {
    co_await notify.notified();
}

runtime::Task<void> sleep_to(runtime::Instant until) {
    co_await runtime::sleep_until(until);
}

runtime::Task<void> wait_on(std::shared_ptr<State> state, runtime::Instant until) {
    if (state->woken) {
        state->woken = false;
        co_return;
    }
    if (state->failure && !state->failure_announced) {
        state->failure_announced = true;
        co_return;
    }
    if (inbound_waiting(*state) || runtime::Clock::now() >= until) {
        co_return;
    }
    if (until == runtime::Instant::max()) {
        co_await state->network.notified();
    } else {
        co_await runtime::race(until_notified(state->network), sleep_to(until));
    }
    state->woken = false;
    if (state->failure) {
        state->failure_announced = true;
    }
}

bool is_sending(const State& state) {
    return !state.failure && (state.sends_in_flight > 0 || next_outgoing(state) > 0);
}

runtime::Task<void> wait_sent(std::shared_ptr<State> state, runtime::Instant until) {
    while (is_sending(*state) && runtime::Clock::now() < until) {
        co_await runtime::race(until_notified(state->sent), sleep_to(until));
    }
}

}  // namespace

std::expected<DatagramPump, std::string> DatagramPump::open(runtime::CompletionRuntime& runtime,
                                                            const runtime::SocketAddress& server,
                                                            ReceiveMode mode) {
    auto socket = runtime::completion::UdpSocket::bind(server.is_ipv6() ? "[::]:0" : "0.0.0.0:0");
    if (!socket) {
        return std::unexpected(socket.error().message());
    }
    auto state = std::make_shared<State>(runtime, std::move(*socket), server, mode);

    ERR_clear_error();
    BIO* network_half = nullptr;
    BIO* ssl_half = nullptr;
    if (BIO_new_bio_dgram_pair(&network_half, kPairBufferBytes, &ssl_half, kPairBufferBytes) != 1) {
        return std::unexpected(take_openssl_error("datagram BIO pair"));
    }
    state->network_half.reset(network_half);
    state->ssl_half.reset(ssl_half);
    constexpr long kAddressing = BIO_DGRAM_CAP_HANDLES_DST_ADDR | BIO_DGRAM_CAP_HANDLES_SRC_ADDR;
    if (BIO_ctrl(network_half, BIO_CTRL_DGRAM_SET_CAPS, kAddressing, nullptr) != 1 ||
        BIO_ctrl(ssl_half, BIO_CTRL_DGRAM_SET_CAPS, kAddressing, nullptr) != 1) {
        return std::unexpected(take_openssl_error("datagram BIO pair capabilities"));
    }
    // Every datagram handed to OpenSSL comes from the server (others are dropped), so
    // the pair names it as their source.
    BIO_ADDR* source = BIO_ADDR_new();
    if (source == nullptr) {
        return std::unexpected(take_openssl_error("datagram source address"));
    }
    const bool filled = to_bio_addr(server, *source);
    if (!filled || BIO_ctrl(network_half, BIO_CTRL_DGRAM_SET0_LOCAL_ADDR, 0, source) != 1) {
        BIO_ADDR_free(source);
        return std::unexpected(take_openssl_error("datagram source address"));
    }

    runtime.spawn(run_pump(state));
    return DatagramPump(std::move(state));
}

DatagramPump::DatagramPump(std::shared_ptr<detail::DatagramPumpState> state) noexcept
    : state_(std::move(state)) {}

DatagramPump::DatagramPump(DatagramPump&& other) noexcept = default;

DatagramPump& DatagramPump::operator=(DatagramPump&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

DatagramPump::~DatagramPump() {
    stop();
}

void DatagramPump::stop() noexcept {
    if (state_) {
        // One permit: the pump's task ends whether or not it is waiting yet.
        state_->stop.notify_one();
        state_->network.notify_all();
        state_.reset();
    }
}

BIO* DatagramPump::take_ssl_bio() const {
    BIO_up_ref(state_->ssl_half.get());
    return state_->ssl_half.get();
}

void DatagramPump::flush_outgoing() {
    State& state = *state_;
    if (next_outgoing(state) > 0) {
        state.outgoing.notify_one();
    }
    if (state.holding_inbound) {
        state.room.notify_one();
    }
}

runtime::Task<void> DatagramPump::wait_for_network(runtime::Instant until) {
    return wait_on(state_, until);
}

bool DatagramPump::sending() const {
    return is_sending(*state_);
}

runtime::Task<void> DatagramPump::wait_until_sent(runtime::Instant until) {
    return wait_sent(state_, until);
}

void DatagramPump::wake() {
    state_->woken = true;
    state_->network.notify_all();
}

std::optional<std::error_code> DatagramPump::failure() const {
    return state_->failure;
}

DatagramPumpStats DatagramPump::stats() const {
    return state_->stats;
}

int DatagramPump::native_handle() const noexcept {
    return state_->socket.native_handle();
}

std::expected<runtime::SocketAddress, std::error_code> DatagramPump::local_address() const {
    return state_->socket.local_address();
}

}  // namespace quorvelin::core
