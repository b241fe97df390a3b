#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <deque>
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

// Whether a send may carry several datagrams for the kernel to cut apart (UDP
// segmentation offload).
enum class Segmentation {
    Untried,  // the kernel knows the option; no send has used it yet
    Works,
    Off,  // unknown to the kernel, or refused once
};

// The datagrams of a send that carried several and was refused, still to go one by one.
struct RefusedSend {
    std::vector<std::byte> bytes;
    std::size_t segment = 0;  // every datagram's size but the last's
    std::size_t offset = 0;   // where the next one starts
};

// Sends on the ring at once.
constexpr std::size_t kSendWindow = 32;

// A send on the ring: its operation and the size of each datagram it carries but the last.
struct RingSend {
    std::unique_ptr<runtime::detail::RingOperation> operation;
    std::size_t segment = 0;
};

struct DatagramPumpState {
    DatagramPumpState(runtime::CompletionRuntime& ring, runtime::completion::UdpSocket udp,
                      runtime::SocketAddress peer, DatagramPump::ReceiveMode mode,
                      DatagramPump::Handoff handoff)
        : runtime(ring),
          socket(std::move(udp)),
          server(peer),
          receive_mode(mode),
          queues(handoff == DatagramPump::Handoff::Queues) {}
    DatagramPumpState(const DatagramPumpState&) = delete;
    DatagramPumpState& operator=(const DatagramPumpState&) = delete;
    // OpenSSL's half may outlive the state: it stops counting into it.
    ~DatagramPumpState() {
        if (ssl_half) {
            BIO_set_callback_ex(ssl_half.get(), nullptr);
            BIO_set_callback_arg(ssl_half.get(), nullptr);
        }
    }

    runtime::CompletionRuntime& runtime;
    runtime::completion::UdpSocket socket;
    runtime::SocketAddress server;
    DatagramPump::ReceiveMode receive_mode;
    BioPtr network_half;  // ours: the ring's side
    BioPtr ssl_half;      // OpenSSL's side; our own reference

    // The queue hand-off in place of the pair: datagrams as received and as committed,
    // oldest first, and emptied ones kept for reuse.
    bool queues;
    std::deque<std::vector<std::byte>> inbound;
    std::size_t inbound_bytes = 0;
    std::deque<std::vector<std::byte>> outbound;
    std::size_t outbound_bytes = 0;
    std::vector<std::byte> reserved;  // the room reserve_outgoing gave out
    std::vector<std::vector<std::byte>> spare_datagrams;

    runtime::Notify outgoing;  // OpenSSL queued datagrams: the sender has work
    runtime::Notify room;      // OpenSSL ran: a held datagram may fit now
    runtime::Notify network;   // for wait_for_network: datagrams, wakes, failure
    runtime::Notify sent;      // the sender went idle
    runtime::Notify stop;
    bool stopping = false;

    bool woken = false;
    Segmentation segmentation = Segmentation::Off;
    std::deque<RefusedSend> refused_sends;  // sent before anything OpenSSL queued
    // Sends on the ring, oldest first, but for the one the sender awaits; counted with it.
    std::array<RingSend, kSendWindow> ring_sends;
    std::size_t oldest_send = 0;
    std::size_t queued_sends = 0;
    std::size_t sends_in_flight = 0;
    // Sends of several datagrams on the ring: were one refused, its datagrams would go
    // one by one, so nothing more goes on the ring until they have settled.
    std::size_t several_in_flight = 0;
    bool sender_running = false;  // a sender task owns the sends on the ring
    // Finished send operations kept for the next batch, buffers and all.
    std::vector<std::unique_ptr<runtime::detail::RingOperation>> spare_sends;
    std::uint64_t received_at_flush = 0;  // stats.received at the previous flush
    // Datagrams written into OpenSSL's side, counted as they go in, and datagrams taken
    // out of it: while the two are equal none waits, and the pair need not be asked.
    std::uint64_t written = 0;
    std::uint64_t taken = 0;
    bool openssl_held_back = false;  // OpenSSL found its side full since the last wake
    // stats.received when OpenSSL's side was last found or read empty: only a datagram
    // handed over fills it, so until the next one it is empty still (the new pair is).
    std::uint64_t inbound_empty_at = 0;
    bool holding_inbound = false;
    bool failure_announced = false;
    std::optional<std::error_code> failure;
    DatagramPumpStats stats;
};

}  // namespace detail

namespace {

using State = detail::DatagramPumpState;
using RingOperation = runtime::detail::RingOperation;
using detail::kSendWindow;
using detail::RefusedSend;
using detail::RingSend;
using detail::Segmentation;
using runtime::ProvidedBuffers;

// Every UDP payload fits (65,535 minus the IPv4 and UDP headers is the most; IPv6
// jumbograms never reach a socket like this one).
constexpr std::size_t kReceiveCapacity = 65'536;
// Send operations whose buffer grew beyond this (several datagrams, an unusually large
// one) are not kept for reuse.
constexpr std::size_t kSpareSendCapacity = 4096;
// One send carries at most this many datagrams (the kernel's limit) and this many bytes
// (one UDP payload over IPv4).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65'507;
// How long a stopped pump keeps sending what OpenSSL queued before the stop.
constexpr auto kStopSendBound = std::chrono::seconds(1);
// Buffers of the multishot receive: a burst of this many datagrams reaches OpenSSL in one
// wake-up of the runtime; untouched pages of a buffer cost nothing.
constexpr unsigned kReceiveBuffers = 64;
constexpr std::size_t kReceiveBufferBytes =
    sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_storage) + kReceiveCapacity;
// Receive failures in a row that still count as passing trouble.
constexpr int kReceiveRetryLimit = 64;
// Emptied datagrams of the queue hand-off kept for reuse: a round's worth each way.
constexpr std::size_t kSpareDatagrams = 64;

std::vector<std::byte> spare_datagram(State& state) {
    if (state.spare_datagrams.empty()) {
        return {};
    }
    std::vector<std::byte> bytes = std::move(state.spare_datagrams.back());
    state.spare_datagrams.pop_back();
    return bytes;
}

void recycle_datagram(State& state, std::vector<std::byte>&& bytes) {
    if (state.spare_datagrams.size() < kSpareDatagrams && bytes.capacity() <= kSpareSendCapacity) {
        bytes.clear();
        state.spare_datagrams.push_back(std::move(bytes));
    }
}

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

// Watches the calls on OpenSSL's side, passing each through unchanged. Counts the
// datagrams every write puts in (OpenSSL's sendmmsg, a plain write) and notes a write
// turned away or a guarantee of no room: the only ways the side can hold OpenSSL back.
// Notes too a batched read that came back short, which the pair ends only where it holds
// no more.
long watch_openssl_side(BIO* bio, int operation, const char* argument, std::size_t /*length*/,
                        int command, long /*value*/, int result,
                        std::size_t* /*processed*/) noexcept {
    auto* state = reinterpret_cast<State*>(BIO_get_callback_arg(bio));
    switch (operation) {
        case BIO_CB_SENDMMSG | BIO_CB_RETURN: {
            const auto* call = reinterpret_cast<const BIO_MMSG_CB_ARGS*>(argument);
            state->written += *call->msgs_processed;
            state->openssl_held_back |= *call->msgs_processed < call->num_msg;
            break;
        }
        case BIO_CB_WRITE | BIO_CB_RETURN:
            if (result > 0) {
                ++state->written;
            } else {
                state->openssl_held_back = true;
            }
            break;
        case BIO_CB_CTRL | BIO_CB_RETURN:
            state->openssl_held_back |= command == BIO_C_GET_WRITE_GUARANTEE && result == 0;
            break;
        case BIO_CB_RECVMMSG | BIO_CB_RETURN: {
            const auto* call = reinterpret_cast<const BIO_MMSG_CB_ARGS*>(argument);
            if (*call->msgs_processed < call->num_msg) {
                state->inbound_empty_at = state->stats.received;
            }
            break;
        }
        default:
            break;
    }
    return result;
}

// Bytes of the next datagram OpenSSL queued for sending, 0 when none (or cut off). The
// pair is asked only while the counts say one waits.
std::size_t next_outgoing(State& state) {
    if (state.queues) {
        return state.failure || state.outbound.empty() ? 0 : state.outbound.front().size();
    }
    if (state.taken == state.written || !state.network_half) {
        return 0;
    }
    const std::size_t size = BIO_ctrl_pending(state.network_half.get());
    if (size == 0) {
        state.taken = state.written;  // emptied otherwise (a reset): the pair's answer holds
    }
    return size;
}

bool has_outgoing(State& state) {
    return !state.refused_sends.empty() || next_outgoing(state) > 0;
}

// Errors with which the kernel turns down a send of several datagrams where it would
// take them one by one: no segmentation on this path or socket, a segment over the
// path's MTU.
bool refuses_segmentation(int error) {
    switch (error) {
        case EINVAL:
        case EIO:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case EMSGSIZE:
            return true;
        default:
            return false;
    }
}

// Copies the next datagram of a send the kernel refused into `buffer`; returns its size.
std::size_t take_refused(State& state, std::vector<std::byte>& buffer) {
    RefusedSend& refused = state.refused_sends.front();
    const auto start = refused.bytes.begin() + static_cast<std::ptrdiff_t>(refused.offset);
    const std::size_t size = std::min(refused.segment, refused.bytes.size() - refused.offset);
    buffer.assign(start, start + static_cast<std::ptrdiff_t>(size));
    refused.offset += size;
    if (refused.offset == refused.bytes.size()) {
        state.refused_sends.pop_front();
    }
    return size;
}

// Moves the next datagram of `size` bytes out of the pair into `buffer` at `start`: one
// lock where a plain read takes both halves'. Returns the bytes taken, 0 on failure.
std::size_t read_outgoing(State& state, std::vector<std::byte>& buffer, std::size_t start,
                          std::size_t size) {
    if (state.queues) {
        std::vector<std::byte>& next = state.outbound.front();
        std::memcpy(buffer.data() + start, next.data(), size);
        state.outbound_bytes -= size;
        recycle_datagram(state, std::move(next));
        state.outbound.pop_front();
        return size;
    }
    BIO_MSG message{};
    message.data = buffer.data() + start;
    message.data_len = size;
    std::size_t read = 0;
    if (BIO_recvmmsg(state.network_half.get(), &message, sizeof message, 1, 0, &read) != 1 ||
        read != 1) {
        clear_openssl_errors();
        return 0;
    }
    return message.data_len;
}

// Fills `buffer` with the next datagram in the pair, of `pending` bytes, and, while
// segmentation is on, the datagrams after it of the same size (the last may be shorter)
// up to what one send carries: one sendmsg for the lot instead of one each. Leaves in
// `pending` the size of the datagram after those taken (0: none). Returns the first
// datagram's size, 0 when nothing could be taken.
std::size_t take_from_pair(State& state, std::vector<std::byte>& buffer, std::size_t& pending) {
    buffer.clear();
    std::size_t segment = 0;
    while (pending > 0) {
        const std::size_t start = buffer.size();
        if (start > 0) {
            if (pending > segment || start / segment == kMaxSegments ||
                start + pending > kMaxSegmentedBytes) {
                break;
            }
            buffer.reserve(kMaxSegmentedBytes);
        }
        buffer.resize(start + pending);
        const std::size_t bytes = read_outgoing(state, buffer, start, pending);
        buffer.resize(start + bytes);
        state.taken += bytes > 0 ? 1 : 0;
        pending = next_outgoing(state);
        if (bytes == 0) {
            break;
        }
        if (start == 0) {
            segment = bytes;
        }
        if (state.segmentation == Segmentation::Off || bytes < segment) {
            break;
        }
    }
    return buffer.empty() ? 0 : segment;
}

void prepare_send(State& state, RingOperation& op, std::size_t segment) {
    std::memcpy(&op.address, state.server.native(), state.server.native_length());
    op.address_length = state.server.native_length();
    op.point_message_at_buffer(op.address_length);
    if (op.buffer.size() > segment) {
        auto* header = reinterpret_cast<cmsghdr*>(op.control.data());
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &size, sizeof size);
        op.message.msg_control = op.control.data();
        op.message.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
    }
    io_uring_sqe& entry = state.runtime.prepare(op);
    io_uring_prep_sendmsg(&entry, state.socket.native_handle(), &op.message, MSG_NOSIGNAL);
}

// What became of one send of `segment`-sized datagrams; false when it was refused and
// its datagrams are kept (in `bytes`, taken over) to go one by one.
bool settle_send(State& state, int result, std::vector<std::byte>& bytes, std::size_t segment) {
    const std::size_t datagrams = (bytes.size() + segment - 1) / segment;
    if (result >= 0) {
        state.stats.sent += datagrams;
        if (datagrams > 1) {
            ++state.stats.segmented_sends;
            state.segmentation = Segmentation::Works;
        }
    } else if (datagrams > 1 && refuses_segmentation(-result)) {
        ++state.stats.segmented_refused;
        state.segmentation = Segmentation::Off;
        state.refused_sends.push_back({std::move(bytes), segment, 0});
        return false;
    } else if (is_passing(-result)) {
        state.stats.send_losses += datagrams;
    } else {
        fail(state, runtime::ring_error(result));
    }
    return true;
}

bool inbound_waiting(State& state) {
    if (state.queues) {
        return !state.failure && !state.inbound.empty();
    }
    if (state.failure || state.stats.received == state.inbound_empty_at) {
        return false;
    }
    if (BIO_ctrl_pending(state.ssl_half.get()) > 0) {
        return true;
    }
    state.inbound_empty_at = state.stats.received;
    return false;
}

// Writes one datagram into OpenSSL's side: false when the side is full for now (an
// empty side takes the largest datagram with room to spare) or cut off.
bool deliver(State& state, std::span<const std::byte> datagram) {
    if (state.queues) {
        if (state.failure || (!state.inbound.empty() && state.inbound_bytes + datagram.size() >
                                                            DatagramPump::kPairBufferBytes)) {
            return false;
        }
        std::vector<std::byte> bytes = spare_datagram(state);
        bytes.assign(datagram.begin(), datagram.end());
        state.inbound.push_back(std::move(bytes));
        state.inbound_bytes += datagram.size();
        ++state.stats.received;
        state.network.notify_all();
        return true;
    }
    if (!state.network_half) {
        return false;
    }
    const int written =
        BIO_write(state.network_half.get(), datagram.data(), static_cast<int>(datagram.size()));
    if (written > 0) {
        ++state.stats.received;
        state.network.notify_all();
        return true;
    }
    clear_openssl_errors();
    return false;
}

// Hands one datagram from the socket to OpenSSL, or counts why not: false only when
// OpenSSL's side is full and the datagram must wait for room (hold_datagram).
bool take_datagram(State& state, std::span<const std::byte> datagram, bool truncated,
                   const sockaddr* source_name, socklen_t source_length) {
    if (truncated) {
        ++state.stats.dropped_truncated;
        return true;
    }
    const auto source = runtime::SocketAddress::from_native(source_name, source_length);
    if (!source || !(*source == state.server)) {
        ++state.stats.dropped_foreign;
        return true;
    }
    // The pair carries no empty datagrams, and QUIC has none.
    return datagram.empty() || deliver(state, datagram);
}

// Holds a datagram OpenSSL's side had no room for until it is in. Meanwhile the caller
// receives nothing more: the socket buffers what arrives.
runtime::Task<void> hold_datagram(State& state, std::span<const std::byte> datagram) {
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
        const std::span<const std::byte> datagram(op->buffer.data(),
                                                  std::min(length, op->buffer.size()));
        if (!take_datagram(state, datagram, truncated,
                           reinterpret_cast<const sockaddr*>(&op->address),
                           op->message.msg_namelen)) {
            co_await hold_datagram(state, datagram);
        }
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
            const std::span<const std::byte> datagram(payload, length);
            if (!take_datagram(state, datagram, truncated,
                               static_cast<const sockaddr*>(io_uring_recvmsg_name(out)),
                               out->namelen)) {
                co_await hold_datagram(state, datagram);
            }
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

// Puts what OpenSSL queued on the ring behind the sends already there, which the kernel
// takes in the same order: a datagram queued while an earlier one still waits for the
// runtime's next look at the ring (an acknowledgement, typically) goes out with it
// instead of one look later. Returns whether anything may be left to send that is not on
// the ring, exactly so when nothing is on it. The pair is asked once and then after each
// datagram taken: no OpenSSL call runs meanwhile, and only this takes datagrams out.
bool start_sends(State& state) {
    if (state.failure) {
        return false;
    }
    if (state.several_in_flight > 0) {
        return true;  // whatever waits, waits for that send to settle
    }
    std::optional<std::size_t> pending;  // the next datagram's size in the pair, once asked
    const auto waiting = [&state, &pending] {
        if (!state.refused_sends.empty()) {
            return true;
        }
        if (!pending) {
            pending = next_outgoing(state);
        }
        return *pending > 0;
    };
    if (!waiting()) {
        return false;
    }
    bool started = false;
    while (state.sends_in_flight < kSendWindow && waiting()) {
        std::unique_ptr<RingOperation> op;
        if (state.spare_sends.empty()) {
            op = std::make_unique<RingOperation>();
        } else {
            op = std::move(state.spare_sends.back());
            state.spare_sends.pop_back();
            op->result = 0;
            op->completed = false;
        }
        const std::size_t segment = state.refused_sends.empty()
                                        ? take_from_pair(state, op->buffer, *pending)
                                        : take_refused(state, op->buffer);
        if (segment == 0) {
            state.spare_sends.push_back(std::move(op));
            break;
        }
        prepare_send(state, *op, segment);
        const bool several = op->buffer.size() > segment;
        const std::size_t slot = (state.oldest_send + state.queued_sends) % kSendWindow;
        state.ring_sends[slot] = {std::move(op), segment};
        ++state.queued_sends;
        ++state.sends_in_flight;
        started = true;
        if (several) {
            ++state.several_in_flight;
            if (state.segmentation == Segmentation::Untried) {
                break;  // were it refused, its datagrams still leave before the later ones
            }
        }
    }
    // OpenSSL, held back by a full side, may write again now these are out of the pair.
    if (started && state.openssl_held_back) {
        state.openssl_held_back = false;
        state.network.notify_all();
    }
    return waiting();
}

// Marks the sender present for flush_outgoing; on the way out (a stop once all is sent,
// a failure, or the task destroyed) what is still on the ring is left to the runtime,
// which cancels it and frees it once it completes.
class SenderPresence {
  public:
    explicit SenderPresence(State& state) noexcept : state_(state) { state_.sender_running = true; }
    SenderPresence(const SenderPresence&) = delete;
    SenderPresence& operator=(const SenderPresence&) = delete;
    ~SenderPresence() {
        for (; state_.queued_sends > 0; --state_.queued_sends) {
            RingSend& send = state_.ring_sends[state_.oldest_send];
            state_.oldest_send = (state_.oldest_send + 1) % kSendWindow;
            static_cast<void>(state_.runtime.wait(std::move(send.operation)));
        }
        state_.sends_in_flight = 0;
        state_.several_in_flight = 0;
        state_.sender_running = false;
    }

  private:
    State& state_;
};

// Settles the sends on the ring oldest first, and puts on the ring what they held back.
// Ends once the pump is stopped and what OpenSSL queued before (a connection's close,
// typically) has left, or on a failure once the sends on the ring have settled: a send
// is never cut short by the stop, since cancelling it could lose it.
runtime::Task<void> send_loop(State& state) {
    const SenderPresence present(state);
    for (;;) {
        const bool left = start_sends(state);
        if (state.queued_sends == 0) {
            if (state.failure) {
                co_return;
            }
            if (!left) {
                state.sent.notify_all();
                if (state.stopping) {
                    co_return;
                }
            }
            co_await state.outgoing.notified();
            continue;
        }
        RingSend& oldest = state.ring_sends[state.oldest_send];
        const std::size_t segment = oldest.segment;
        auto awaited = state.runtime.wait(std::move(oldest.operation));
        state.oldest_send = (state.oldest_send + 1) % kSendWindow;
        --state.queued_sends;
        std::unique_ptr<RingOperation> done = co_await awaited;
        --state.sends_in_flight;
        if (done->buffer.size() > segment) {
            --state.several_in_flight;
        }
        if (settle_send(state, done->result, done->buffer, segment) &&
            done->buffer.capacity() <= kSpareSendCapacity) {
            state.spare_sends.push_back(std::move(done));
        }
    }
}

runtime::Task<void> run_until_failed_or_sent(State& state) {
    co_await runtime::race(receive_loop(state), send_loop(state));
}

runtime::Task<void> stop_bound(State& state) {
    co_await state.stop.notified();
    co_await runtime::sleep_for(kStopSendBound);
}

// The pump's task: both loops until a failure, or the owner's stop and the last sends
// (for a short while at most). The state, and with it the socket, lives as long as the
// task does.
runtime::Task<void> run_pump(std::shared_ptr<State> state) {
    co_await runtime::race(run_until_failed_or_sent(*state), stop_bound(*state));
}

// One suspension for the pump's news and the deadline, in place of a race of two tasks:
// whichever node runs first resumes the task, and the other leaves the notify's waiters
// (or the run queue) and the timers with the awaiter. The pump's news always goes to every
// waiter, so a wait that leaves after its notify passes nothing on.
class NotifiedOrDeadline {
  public:
    NotifiedOrDeadline(runtime::Notify& news, runtime::Instant until) noexcept
        : notified_(news), timer_(until, false) {}
    NotifiedOrDeadline(const NotifiedOrDeadline&) = delete;
    NotifiedOrDeadline& operator=(const NotifiedOrDeadline&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> task) {
        if (!notified_.await_suspend(task)) {
            return false;
        }
        if (timer_.deadline() != runtime::Instant::max()) {
            timer_.ready().handle = task;
            runtime::current_scheduler().add_timer(timer_);
        }
        return true;
    }
    void await_resume() const noexcept {}

  private:
    runtime::Notify::Awaiter notified_;
    runtime::TimerNode timer_;
};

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
    co_await NotifiedOrDeadline(state->network, until);
    state->woken = false;
    if (state->failure) {
        state->failure_announced = true;
    }
}

bool is_sending(State& state) {
    return !state.failure && (state.sends_in_flight > 0 || has_outgoing(state));
}

runtime::Task<void> wait_sent(std::shared_ptr<State> state, runtime::Instant until) {
    while (is_sending(*state) && runtime::Clock::now() < until) {
        co_await NotifiedOrDeadline(state->sent, until);
    }
}

}  // namespace

std::expected<DatagramPump, std::string> DatagramPump::open(runtime::CompletionRuntime& runtime,
                                                            const runtime::SocketAddress& server,
                                                            ReceiveMode mode, Handoff handoff) {
    auto socket = runtime::completion::UdpSocket::bind(server.is_ipv6() ? "[::]:0" : "0.0.0.0:0");
    if (!socket) {
        return std::unexpected(socket.error().message());
    }
    auto state = std::make_shared<State>(runtime, std::move(*socket), server, mode, handoff);
    // Kernels without segmentation offload do not know the option (and would ignore it on
    // a send, sending the lot as one datagram).
    int segment_size = 0;
    socklen_t option_length = sizeof segment_size;
    if (::getsockopt(state->socket.native_handle(), SOL_UDP, UDP_SEGMENT, &segment_size,
                     &option_length) == 0) {
        state->segmentation = Segmentation::Untried;
    }
    if (handoff == Handoff::Queues) {
        runtime.spawn(run_pump(state));
        return DatagramPump(std::move(state));
    }

    clear_openssl_errors();
    BIO* network_half = nullptr;
    BIO* ssl_half = nullptr;
    if (BIO_new_bio_dgram_pair(&network_half, kPairBufferBytes, &ssl_half, kPairBufferBytes) != 1) {
        return std::unexpected(take_openssl_error("datagram BIO pair"));
    }
    state->network_half.reset(network_half);
    state->ssl_half.reset(ssl_half);
    BIO_set_callback_arg(ssl_half, reinterpret_cast<char*>(state.get()));
    BIO_set_callback_ex(ssl_half, watch_openssl_side);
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
        state_->stopping = true;
        state_->stop.notify_one();
        state_->outgoing.notify_one();
        state_->network.notify_all();
        state_.reset();
    }
}

BIO* DatagramPump::take_ssl_bio() const {
    BIO_up_ref(state_->ssl_half.get());
    return state_->ssl_half.get();
}

std::size_t DatagramPump::take_received(std::vector<std::vector<std::byte>>& batch,
                                        std::size_t most) {
    State& state = *state_;
    for (std::vector<std::byte>& used : batch) {
        recycle_datagram(state, std::move(used));
    }
    batch.clear();
    while (batch.size() < most && !state.inbound.empty()) {
        state.inbound_bytes -= state.inbound.front().size();
        batch.push_back(std::move(state.inbound.front()));
        state.inbound.pop_front();
    }
    if (state.holding_inbound && !batch.empty()) {
        state.room.notify_one();
    }
    return batch.size();
}

std::optional<std::span<std::byte>> DatagramPump::reserve_outgoing(std::size_t capacity) {
    State& state = *state_;
    if (state.failure) {
        return std::nullopt;
    }
    const auto full = [&state, capacity] {
        return !state.outbound.empty() && state.outbound_bytes + capacity > kPairBufferBytes;
    };
    if (full()) {
        flush_outgoing();  // onto the ring, as far as its window takes them
    }
    if (full()) {
        state.openssl_held_back = true;  // the sender wakes the engine once some have left
        return std::nullopt;
    }
    if (state.reserved.capacity() == 0) {
        state.reserved = spare_datagram(state);
    }
    state.reserved.resize(capacity);
    return std::span(state.reserved);
}

void DatagramPump::commit_outgoing(std::size_t length) {
    State& state = *state_;
    if (length == 0 || state.failure) {
        return;
    }
    state.reserved.resize(length);
    state.outbound_bytes += length;
    state.outbound.push_back(std::move(state.reserved));
    state.reserved = {};
}

void DatagramPump::flush_outgoing() {
    State& state = *state_;
    // OpenSSL took no datagram in since the previous flush: a task asked for this round (a
    // request's write, typically) and waits for the answer to what it queued.
    const bool asked = state.stats.received == state.received_at_flush;
    state.received_at_flush = state.stats.received;
    if (state.sender_running) {
        // Straight onto the ring: the sender, busy with earlier sends, finds them there.
        const std::size_t before = state.sends_in_flight;
        start_sends(state);
        // The runtime's next look at the ring comes only once every runnable task has run,
        // and on a wait that also carries the send: the answer comes sooner from here.
        // Behind a round that took datagrams in, the tasks it woke go first.
        if (asked && state.sends_in_flight > before) {
            state.runtime.submit_prepared();
        }
        if (before == 0 && state.sends_in_flight > 0) {
            state.outgoing.notify_one();
        }
    } else if (next_outgoing(state) > 0) {
        state.outgoing.notify_one();
    }
    if (state.holding_inbound) {
        state.room.notify_one();
    }
}

runtime::Task<void> DatagramPump::wait_for_network(runtime::Instant until) {
    return wait_on(state_, until);
}

bool DatagramPump::inbound_waiting() const {
    return core::inbound_waiting(*state_);
}

bool DatagramPump::completions_waiting() const {
    return state_->runtime.completions_waiting();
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
