#include "ngtcp2_listener.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvelin/core/transport/ngtcp2/tls_server_connection.hpp"

namespace quorvelin::testserver {

namespace {

namespace qc = core::quic_crypto;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCloseReason = "test server closed";
constexpr std::string_view kRefuseReason = "test server refused the connection";
constexpr std::string_view kBusyReason = "test server has too many handshakes under way";
constexpr std::string_view kSlowReason = "test server gave up on the handshake";
constexpr std::string_view kDropReason = "test server closed after the handshake";

// Bounds on what hostile or careless peers can make the server hold: connections in all
// and in their handshake (each handshake for at most a short time), a stream's unread
// input (a request frame's largest size and its header), and a stream's reply bytes not
// yet acknowledged (a reply past it waits for acknowledgements).
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxHalfOpen = 256;
constexpr auto kHandshakeLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxStreamInput = (64U << 20) + 64;
constexpr std::size_t kMaxUnacknowledged = 4U << 20;
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(30);
constexpr auto kMaxLinger = std::chrono::milliseconds(500);

// Our connection IDs are all this long, so a short header's can be found.
constexpr std::size_t kConnectionIdLength = 16;
// Datagrams taken or sent per system call.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kSendSlot = 1500;
// Pieces of one stream offered to ngtcp2 per write.
constexpr std::size_t kVectors = 16;

// A connection ID as a routing key, held inline: a lookup per datagram allocates nothing.
struct RouteKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t length = 0;

    bool operator==(const RouteKey& other) const {
        return length == other.length &&
               std::equal(bytes.begin(), bytes.begin() + length, other.bytes.begin());
    }
};

struct RouteKeyHash {
    std::size_t operator()(const RouteKey& key) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.length));
    }
};

RouteKey key_of(const std::uint8_t* data, std::size_t length) {
    RouteKey key;
    key.length = static_cast<std::uint8_t>(std::min(length, key.bytes.size()));
    std::copy_n(data, key.length, key.bytes.begin());
    return key;
}
RouteKey key_of(const ngtcp2_cid& id) {
    return key_of(id.data, id.datalen);
}

ngtcp2_tstamp to_ngtcp2(Clock::time_point at) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}
Clock::time_point from_ngtcp2(ngtcp2_tstamp at) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(
            std::min<ngtcp2_tstamp>(at, std::numeric_limits<std::int64_t>::max())))));
}

struct Stream {
    std::int64_t id = 0;
    Bytes input;
    PlanRunner runner;
    bool stop_reading = false;
    bool malformed = false;
    bool read_done = false;   // finished or reset by the peer
    bool write_done = false;  // reset by the server, or stopped by the peer
    bool closed = false;      // ngtcp2 forgot it
    bool refused = false;     // ngtcp2 takes no more of its data (the peer stopped it)
    // The peer reset its part: kept until ngtcp2 lets it go, as the peer's STOP_SENDING
    // that usually follows is logged only then.
    bool reset_by_peer = false;
    // Reply bytes from `base` on, in pieces that never move: ngtcp2 points into them until
    // they are acknowledged.
    std::deque<Bytes> pieces;
    std::uint64_t base = 0;   // stream offset of pieces.front()[0]
    std::uint64_t end = 0;    // stream offset after the last piece
    std::uint64_t sent = 0;   // handed to ngtcp2
    std::uint64_t acked = 0;  // acknowledged by the peer
    bool fin_wanted = false;
    bool fin_sent = false;

    bool unsent() const {
        return !write_done && !refused && (sent < end || (fin_wanted && !fin_sent));
    }
    bool settled() const { return write_done || refused || acked >= end; }
    void acknowledge(std::uint64_t length) {
        acked += length;
        while (!pieces.empty() && acked >= base + pieces.front().size()) {
            base += pieces.front().size();
            pieces.pop_front();
        }
    }
};

class Loop;

struct Connection final : qc::ServerStreamEvents {
    Loop* loop = nullptr;
    ServerCore* core = nullptr;
    std::unique_ptr<ConnectionPlan> plan;
    std::unique_ptr<qc::TlsServerConnection> quic;
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::vector<RouteKey> keys;  // connection IDs that route here
    std::map<std::int64_t, std::unique_ptr<Stream>> streams;
    Clock::time_point accepted_at{};
    bool established = false;
    bool server_stream_opened = false;
    bool closing = false;    // a close is decided
    bool close_now = false;  // without waiting for replies to be acknowledged
    std::uint64_t close_code = 0;
    std::string_view close_reason = kCloseReason;
    bool closed = false;  // closed by either side or ended by a timeout; logged
    Bytes close_packet;   // repeated while it lingers, for the peer's late packets
    Clock::time_point gone_at{};
    std::optional<Clock::time_point> wake;  // a paused reply's
    // ngtcp2's, as of the end of the last tick: one that a read since moved before now
    // is handled in the next pass, which that deadline starts at once.
    ngtcp2_tstamp expiry = std::numeric_limits<ngtcp2_tstamp>::max();

    Origin origin(const Stream* stream) const {
        return Origin{Transport::Quic, plan->id,
                      stream != nullptr ? std::optional(static_cast<std::uint64_t>(stream->id))
                                        : std::nullopt};
    }
    Stream* find_stream(std::int64_t id) {
        const auto found = streams.find(id);
        return found == streams.end() ? nullptr : found->second.get();
    }
    Stream& add_stream(std::int64_t id) {
        auto& slot = streams[id];
        if (!slot) {
            slot = std::make_unique<Stream>();
            slot->id = id;
            slot->stop_reading = plan->fault.stop_reading;
        }
        return *slot;
    }

    void stream_opened(std::int64_t stream_id) override;
    void stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override;
    void stream_reset(std::int64_t stream_id, std::uint64_t code) override;
    void stream_acknowledged(std::int64_t stream_id, std::uint64_t length) override {
        if (Stream* s = find_stream(stream_id))
            s->acknowledge(length);
    }
    void stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) override;
    void connection_id_issued(const ngtcp2_cid& id) override;
};

// Datagrams to send, gathered over a pass and sent with one call per socket and batch.
class Outbox {
  public:
    Outbox() : slots_(kBatch * kSendSlot) {}

    std::span<std::uint8_t> slot() {
        return std::span(slots_).subspan(used_ * kSendSlot, kSendSlot);
    }
    void commit(const Connection& connection, std::size_t length) {
        messages_[used_] = {};
        iovecs_[used_] = {slots_.data() + used_ * kSendSlot, length};
        targets_[used_] = connection.peer;
        messages_[used_].msg_hdr.msg_name = &targets_[used_];
        messages_[used_].msg_hdr.msg_namelen = connection.peer_length;
        messages_[used_].msg_hdr.msg_iov = &iovecs_[used_];
        messages_[used_].msg_hdr.msg_iovlen = 1;
        fds_[used_] = connection.fd;
        if (++used_ == kBatch)
            flush();
    }
    void send(const Connection& connection, std::span<const std::uint8_t> bytes) {
        if (bytes.size() > kSendSlot)
            return;
        std::ranges::copy(bytes, slot().begin());
        commit(connection, bytes.size());
    }
    // Sends each run of datagrams for one socket with one call; a datagram the kernel
    // refuses is lost, as on any network.
    void flush() {
        std::size_t from = 0;
        while (from < used_) {
            std::size_t to = from + 1;
            while (to < used_ && fds_[to] == fds_[from])
                ++to;
            std::size_t at = from;
            while (at < to) {
                const int sent = ::sendmmsg(fds_[from], &messages_[at],
                                            static_cast<unsigned>(to - at), MSG_DONTWAIT);
                if (sent <= 0) {
                    if (sent < 0 && errno == EINTR)
                        continue;
                    ++at;  // skip the one refused
                    continue;
                }
                at += static_cast<std::size_t>(sent);
                sent_ += static_cast<std::uint64_t>(sent);
            }
            from = to;
        }
        used_ = 0;
    }
    std::uint64_t sent() const { return sent_; }

  private:
    std::vector<std::uint8_t> slots_;
    std::array<mmsghdr, kBatch> messages_{};
    std::array<iovec, kBatch> iovecs_{};
    std::array<sockaddr_storage, kBatch> targets_{};
    std::array<int, kBatch> fds_{};
    std::size_t used_ = 0;
    std::uint64_t sent_ = 0;  // datagrams the kernel took
};

class Loop {
  public:
    Loop(ServerCore& core, SSL_CTX& context, const LoopbackSockets& sockets,
         std::chrono::milliseconds idle_timeout, Ngtcp2Listener::PublishedCounts& counts)
        : core_(core),
          context_(context),
          sockets_(sockets),
          counts_(counts),
          receive_(kBatch * kMaxDatagram) {
        settings_.idle_timeout = idle_timeout.count() > 0
                                     ? std::chrono::nanoseconds(idle_timeout)
                                     : std::chrono::nanoseconds(kDefaultIdleTimeout);
        // Ours gives up first, with a close the peer can read.
        settings_.handshake_timeout = std::chrono::seconds(10);
    }

    ~Loop() {
        // Every connection's plan goes with it; nothing is sent on the way out.
        connections_.clear();
        publish_counts();
    }

    // One pass: takes what arrived, runs timers and plans, sends. Returns when the loop
    // next wants to run without a datagram arriving.
    // `readable`: per socket, whether poll saw it readable (a read of the others would
    // only say so).
    std::optional<Clock::time_point> pass(const std::vector<bool>& readable) {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < sockets_.sockets.size(); ++i) {
            if (readable[i])
                receive_all(sockets_.sockets[i].get(), now);
        }
        for (auto& [key, connection] : connections_)
            tick(*connection, now);
        outbox_.flush();
        std::erase_if(connections_, [this, now](const auto& entry) {
            const Connection& connection = *entry.second;
            if (!connection.closed || now < connection.gone_at)
                return false;
            for (const auto& key : connection.keys)
                routes_.erase(key);
            return true;
        });
        publish_counts();
        std::optional<Clock::time_point> wake;
        const auto wake_at = [&wake](Clock::time_point at) {
            wake = wake ? std::min(*wake, at) : at;
        };
        for (const auto& [key, connection] : connections_) {
            if (connection->closed) {
                wake_at(connection->gone_at);
                continue;
            }
            wake_at(from_ngtcp2(connection->expiry));
            if (connection->wake)
                wake_at(*connection->wake);
            if (!connection->established)
                wake_at(connection->accepted_at + kHandshakeLimit);
        }
        return wake;
    }

    // Called back from a connection while ngtcp2 reads its datagrams.
    void route(const RouteKey& key, Connection& connection) {
        routes_.emplace(key, &connection);
        connection.keys.push_back(key);
    }

  private:
    void publish_counts() {
        std::size_t handshaking = 0;
        std::size_t open = 0;
        for (const auto& [key, connection] : connections_) {
            if (connection->closed)
                continue;
            ++(connection->established ? open : handshaking);
        }
        counts_.handshaking.store(handshaking, std::memory_order_relaxed);
        counts_.open.store(open, std::memory_order_relaxed);
        counts_.plans.store(connections_.size(), std::memory_order_relaxed);
        counts_.received.store(received_, std::memory_order_relaxed);
        counts_.sent.store(outbox_.sent(), std::memory_order_relaxed);
    }

    void receive_all(int fd, Clock::time_point now) {
        // A bounded number of rounds, so timers and replies are not starved by a flood.
        for (int round = 0; round < 8; ++round) {
            const int count = ::recvmmsg(fd, inbox_.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (count <= 0)
                return;
            received_ += static_cast<std::uint64_t>(count);
            for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
                auto& header = inbox_.messages[i].msg_hdr;
                const socklen_t source_length = header.msg_namelen;
                // The kernel shortened it to the sender's address; the next call refills it.
                header.msg_namelen = sizeof(sockaddr_storage);
                if ((header.msg_flags & MSG_TRUNC) != 0)
                    continue;
                const std::span datagram(receive_.data() + i * kMaxDatagram,
                                         inbox_.messages[i].msg_len);
                receive(fd, datagram, inbox_.sources[i], source_length, now);
            }
            if (static_cast<std::size_t>(count) < kBatch)
                return;
        }
    }

    // recvmmsg's headers, pointed at their slots once.
    struct Inbox {
        explicit Inbox(std::vector<std::uint8_t>& buffer) {
            for (std::size_t i = 0; i < kBatch; ++i) {
                iovecs[i] = {buffer.data() + i * kMaxDatagram, kMaxDatagram};
                messages[i].msg_hdr.msg_iov = &iovecs[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            }
        }
        Inbox(const Inbox&) = delete;
        Inbox& operator=(const Inbox&) = delete;

        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> iovecs{};
        std::array<sockaddr_storage, kBatch> sources{};
    };

    void receive(int fd, std::span<const std::uint8_t> datagram, const sockaddr_storage& source,
                 socklen_t source_length, Clock::time_point now) {
        ngtcp2_version_cid ids{};
        if (datagram.empty() ||
            ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(),
                                          kConnectionIdLength) != 0)
            return;
        if (const auto found = routes_.find(key_of(ids.dcid, ids.dcidlen));
            found != routes_.end()) {
            Connection& connection = *found->second;
            if (connection.closed) {
                // Closing: the peer missed our close; draining: nothing more is sent.
                if (!connection.close_packet.empty())
                    outbox_.send(connection, connection.close_packet);
                return;
            }
            read(connection, datagram, now);
            return;
        }
        if (ids.version == 0)
            return;  // a short header for no connection of ours
        auto header = qc::TlsServerConnection::accept(datagram);
        if (!header || connections_.size() >= kMaxConnections)
            return;
        accept(fd, *header, datagram, source, source_length, now);
    }

    void accept(int fd, const ngtcp2_pkt_hd& header, std::span<const std::uint8_t> datagram,
                const sockaddr_storage& source, socklen_t source_length, Clock::time_point now) {
        auto connection = std::make_unique<Connection>();
        connection->loop = this;
        connection->core = &core_;
        connection->fd = fd;
        connection->peer = source;
        connection->peer_length = source_length;
        connection->accepted_at = now;
        const std::uint64_t id = core_.accept_connection(Transport::Quic);
        connection->plan = std::make_unique<ConnectionPlan>(ConnectionPlan{
            .transport = Transport::Quic,
            .id = id,
            .fault = core_.faults().take(Transport::Quic, id).value_or(ConnectionFault{})});

        core::SslPtr ssl(SSL_new(&context_));
        ngtcp2_cid source_id{};
        source_id.datalen = kConnectionIdLength;
        if (!ssl || !qc::random_bytes(source_id.data, source_id.datalen)) {
            ERR_clear_error();
            return;
        }
        attach_plan(ssl.get(), connection->plan.get());
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
            return;
        const auto local_address =
            runtime::SocketAddress::from_native(reinterpret_cast<sockaddr*>(&local), local_length);
        const auto remote_address = runtime::SocketAddress::from_native(
            reinterpret_cast<const sockaddr*>(&source), source_length);
        if (!local_address || !remote_address)
            return;
        auto quic = qc::TlsServerConnection::create(std::move(ssl), header, source_id,
                                                    *local_address, *remote_address, settings_,
                                                    *connection, to_ngtcp2(now));
        if (!quic)
            return;
        connection->quic = std::move(*quic);
        Connection& raw = *connection;
        route(key_of(source_id), raw);
        route(key_of(header.dcid), raw);
        connections_.emplace(raw.plan->id, std::move(connection));

        // Not a client's Initial after all (it did not decrypt, or ngtcp2 dropped it):
        // nothing to answer or keep.
        const auto read = raw.quic->read_datagram(datagram, to_ngtcp2(now));
        if (!raw.quic->handshake_started()) {
            forget(raw);
            return;
        }
        if (!read) {
            end(raw, now);  // a handshake refused at its first message is closed
            return;
        }
        if (raw.plan->fault.handshake == HandshakeFault::Refuse) {
            start_close(raw, kRefuseReason, true);
        } else if (half_open() > kMaxHalfOpen) {
            start_close(raw, kBusyReason, true);
        }
    }

    void forget(Connection& connection) {
        for (const auto& key : connection.keys)
            routes_.erase(key);
        connections_.erase(connection.plan->id);
    }

    std::size_t half_open() const {
        return static_cast<std::size_t>(std::ranges::count_if(connections_, [](const auto& entry) {
            return !entry.second->established && !entry.second->closed;
        }));
    }

    void read(Connection& connection, std::span<const std::uint8_t> datagram,
              Clock::time_point now) {
        if (auto read = connection.quic->read_datagram(datagram, to_ngtcp2(now)); !read)
            end(connection, now);
    }

    // Timers, plans and sending for one connection.
    void tick(Connection& connection, Clock::time_point now) {
        if (connection.closed)
            return;
        if (to_ngtcp2(now) >= connection.expiry) {
            if (auto handled = connection.quic->handle_expiry(to_ngtcp2(now)); !handled) {
                end(connection, now);
                return;
            }
        }
        if (!connection.established && connection.quic->handshake_completed())
            connection.established = true;
        if (!connection.established && !connection.closing &&
            now - connection.accepted_at >= kHandshakeLimit)
            start_close(connection, kSlowReason, true);
        if (connection.established && connection.plan->fault.close_after_handshake &&
            !connection.closing)
            start_close(connection, kDropReason, true);
        if (connection.established && !connection.closing &&
            connection.plan->fault.open_server_stream && !connection.server_stream_opened)
            open_server_stream(connection);
        connection.wake.reset();
        if (!connection.closing) {
            for (auto& [id, stream] : connection.streams) {
                service(connection, *stream, now);
                if (connection.closing)
                    break;
            }
        }
        send(connection, now);
        if (connection.closed)
            return;
        // A stream the peer is done with goes once its last reply is acknowledged; the
        // server never finishes a stream itself, so it resets what is left of its side, and
        // the peer gets the stream's credit back.
        std::erase_if(connection.streams, [&connection](const auto& entry) {
            Stream& stream = *entry.second;
            if (stream.closed)
                return stream.runner.idle();
            if (!stream.read_done || stream.reset_by_peer ||
                (!stream.write_done && !(stream.runner.idle() && stream.settled())))
                return false;
            if (!stream.write_done)
                connection.quic->reset_stream(stream.id, 0);
            return true;
        });
        connection.expiry = connection.quic->expiry();
    }

    void service(Connection& connection, Stream& stream, Clock::time_point now) {
        for (;;) {
            run_plan(connection, stream, now);
            if (connection.closing || stream.write_done || !stream.runner.idle())
                break;
            if (stream.malformed || stream.stop_reading)
                break;
            auto handled = core_.handle_next(stream.input, connection.origin(&stream));
            if (!handled)
                break;
            stream.runner.start(std::move(handled->plan));
            stream.stop_reading = handled->stop_reading;
            stream.malformed = handled->malformed;
        }
        if (stream.malformed)
            stream.input.clear();
    }

    void run_plan(Connection& connection, Stream& stream, Clock::time_point now) {
        if (stream.runner.idle() || stream.write_done)
            return;
        const PlanRunner::Writer writer =
            [&stream](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
            const std::uint64_t held = stream.end - stream.base;
            if (held >= kMaxUnacknowledged)
                return 0;
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), kMaxUnacknowledged - held));
            stream.pieces.emplace_back(bytes.begin(),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(take));
            stream.end += take;
            return take;
        };
        switch (stream.runner.advance(writer, now)) {
            case PlanRunner::State::Idle:
            case PlanRunner::State::Blocked:
                break;
            case PlanRunner::State::Paused:
                connection.wake = connection.wake
                                      ? std::min(*connection.wake, stream.runner.resume_at())
                                      : stream.runner.resume_at();
                break;
            case PlanRunner::State::Close:
                connection.close_code = stream.runner.ending_code();
                start_close(connection, kCloseReason, false);
                break;
            case PlanRunner::State::Drop:
            case PlanRunner::State::Hangup:
                // What the plan wrote leaves first, in this pass; the close follows at once.
                connection.close_code = stream.runner.ending_code();
                start_close(connection, kCloseReason, true);
                break;
            case PlanRunner::State::Reset:
                reset_sending_part(connection, stream, false);
                break;
            case PlanRunner::State::Stop:
                reset_sending_part(connection, stream, true);
                break;
            case PlanRunner::State::Finish:
                stream.fin_wanted = true;
                stream.stop_reading = true;
                break;
            case PlanRunner::State::Failed:
                stream.write_done = true;
                break;
        }
    }

    void reset_sending_part(Connection& connection, Stream& stream, bool stop_reading) {
        const std::uint64_t code = stream.runner.ending_code();
        connection.quic->reset_stream(stream.id, code, stop_reading, 0);
        stream.write_done = true;
        if (stop_reading) {
            stream.stop_reading = true;
            stream.read_done = true;
        }
        core_.log_stream_signal(connection.origin(&stream), EventKind::StreamCut, code);
    }

    void open_server_stream(Connection& connection) {
        auto opened = connection.quic->open_bidi_stream();
        if (!opened)
            return;  // no stream credit yet; tried again on the next pass
        connection.server_stream_opened = true;
        Stream& stream = connection.add_stream(*opened);
        stream.stop_reading = true;
        stream.runner.start(ReplyPlan{ReplyStep{ReplyStep::Kind::Write, Bytes{0x00}, {}, 0}});
    }

    void start_close(Connection& connection, std::string_view reason, bool now) {
        if (!connection.closing) {
            connection.closing = true;
            connection.close_reason = reason;
        }
        connection.close_now = connection.close_now || now;
    }

    // Writes everything due: stream data first, the replies of many streams packed into
    // each datagram, then whatever else ngtcp2 has (handshake, acknowledgements, control
    // frames), then a decided close.
    void send(Connection& connection, Clock::time_point now) {
        const ngtcp2_tstamp ts = to_ngtcp2(now);
        auto& quic = *connection.quic;
        auto next = connection.streams.begin();
        const auto skip_settled = [&connection, &next] {
            while (next != connection.streams.end() && !next->second->unsent())
                ++next;
        };
        // The last stream with data ends the packet in its own write, not in a call of its
        // own after it.
        const auto others_unsent = [&connection, &next] {
            return std::any_of(std::next(next), connection.streams.end(),
                               [](const auto& entry) { return entry.second->unsent(); });
        };
        for (;;) {
            std::size_t length = 0;
            for (;;) {
                skip_settled();
                Stream* stream = next == connection.streams.end() ? nullptr : next->second.get();
                std::array<ngtcp2_vec, kVectors> vectors{};
                const qc::UnsentVectors unsent =
                    stream != nullptr
                        ? qc::unsent_vectors(stream->pieces, stream->base, stream->sent, vectors)
                        : qc::UnsentVectors{};
                const std::size_t used = unsent.used;
                const std::uint64_t given = unsent.bytes;
                const bool fin =
                    stream != nullptr && stream->fin_wanted && stream->sent + given == stream->end;
                auto written = quic.write_stream_vector(
                    outbox_.slot(), stream != nullptr ? stream->id : -1,
                    std::span(vectors.data(), used), stream != nullptr && others_unsent(), ts, fin);
                if (!written) {
                    end(connection, now);
                    return;
                }
                if (stream != nullptr) {
                    stream->sent += written->taken;
                    if (fin && written->framed && written->taken == given)
                        stream->fin_sent = true;
                }
                switch (written->state) {
                    case qc::StreamWriteState::More:
                        if (stream != nullptr && written->taken == 0 && stream->unsent())
                            ++next;  // packed nothing of it: the others' turn
                        continue;
                    case qc::StreamWriteState::Blocked:
                        ++next;  // flow control holds it back
                        continue;
                    case qc::StreamWriteState::Shut:
                        stream->refused = true;  // ngtcp2 shut its sending part
                        ++next;
                        continue;
                    case qc::StreamWriteState::Packet:
                        length = written->datagram_length;
                        break;
                }
                if (length == 0 && stream != nullptr) {
                    // Congestion holds stream data back; acknowledgements and the rest may
                    // still go.
                    next = connection.streams.end();
                    continue;
                }
                break;
            }
            if (length == 0)
                break;
            outbox_.commit(connection, length);
        }
        if (connection.closing &&
            (connection.close_now || std::ranges::all_of(connection.streams, [](const auto& entry) {
                 return entry.second->settled();
             })))
            close(connection, now);
    }

    void close(Connection& connection, Clock::time_point now) {
        auto written = connection.quic->write_close(outbox_.slot(), connection.close_code,
                                                    connection.close_reason, to_ngtcp2(now));
        if (written && *written > 0) {
            const auto packet = outbox_.slot().first(*written);
            connection.close_packet.assign(packet.begin(), packet.end());
            outbox_.commit(connection, *written);
        }
        core_.log_close(connection.origin(nullptr), connection.close_code,
                        std::string(connection.close_reason), false);
        finish(connection, now);
    }

    // The connection failed, timed out, or its peer closed it.
    void end(Connection& connection, Clock::time_point now) {
        auto& quic = *connection.quic;
        if (const auto peer = quic.peer_close()) {
            const std::string_view reason(reinterpret_cast<const char*>(peer->reason),
                                          peer->reasonlen);
            core_.log_close(connection.origin(nullptr), peer->error_code, std::string(reason), true,
                            peer->type != NGTCP2_CCERR_TYPE_APPLICATION);
        } else if (quic.timed_out()) {
            core_.log_close(connection.origin(nullptr), 0, quic.failure().value_or(""), false,
                            true);
        } else {
            // A protocol or handshake failure: its close carries the error.
            auto written = quic.write_close(outbox_.slot(), 0, {}, to_ngtcp2(now));
            if (written && *written > 0) {
                const auto packet = outbox_.slot().first(*written);
                connection.close_packet.assign(packet.begin(), packet.end());
                outbox_.commit(connection, *written);
            }
            core_.log_close(connection.origin(nullptr), 0, quic.failure().value_or(""), false,
                            true);
        }
        finish(connection, now);
    }

    void finish(Connection& connection, Clock::time_point now) {
        connection.closed = true;
        connection.closing = true;
        // Three PTOs, as long as a late packet of the peer's may still come; no more than a
        // loopback peer needs even on a loaded machine, whose PTO estimates can run long.
        connection.gone_at =
            now + std::min<Clock::duration>(
                      std::chrono::nanoseconds(connection.quic->closing_period()), kMaxLinger);
        connection.streams.clear();
    }

    ServerCore& core_;
    SSL_CTX& context_;
    const LoopbackSockets& sockets_;
    Ngtcp2Listener::PublishedCounts& counts_;
    qc::TlsServerConnectionSettings settings_;
    // By connection number, so passes go through connections in the order they came.
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<RouteKey, Connection*, RouteKeyHash> routes_;
    std::vector<std::uint8_t> receive_;
    Inbox inbox_{receive_};
    Outbox outbox_;
    std::uint64_t received_ = 0;
};

void Connection::stream_opened(std::int64_t stream_id) {
    Stream& stream = add_stream(stream_id);
    if (plan->fault.refuse_streams) {
        quic->refuse_stream(stream_id, plan->fault.refuse_code);
        stream.stop_reading = true;
        stream.read_done = true;
        stream.write_done = true;
    }
}

void Connection::stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
    Stream* found = find_stream(stream_id);
    if (found == nullptr)
        return;  // one the server already let go of
    Stream& stream = *found;
    if (fin)
        stream.read_done = true;
    if (stream.write_done && stream.stop_reading)
        return;
    // Credit is granted as data arrives, up to a frame's largest size in waiting: a request
    // larger than a window still arrives whole. A stream that reads nothing grants none.
    if (stream.stop_reading || stream.input.size() + data.size() > kMaxStreamInput)
        return;
    stream.input.insert(stream.input.end(), data.begin(), data.end());
    quic->consumed(stream_id, data.size());
}

void Connection::stream_reset(std::int64_t stream_id, std::uint64_t code) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr)
        return;
    stream->read_done = true;
    stream->reset_by_peer = true;
    core->log_stream_signal(origin(stream), EventKind::StreamReset, code);
}

void Connection::stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr)
        return;
    stream->closed = true;
    // The server's part ends only by its own reset or finish, or by the peer's STOP_SENDING,
    // which ngtcp2 answers with a reset of its own and reports no other way.
    const bool ended_here =
        stream->write_done || (stream->fin_sent && stream->acked >= stream->end);
    if (!ended_here) {
        stream->write_done = true;
        core->log_stream_signal(origin(stream), EventKind::StopSending, code.value_or(0));
    }
}

void Connection::connection_id_issued(const ngtcp2_cid& id) {
    loop->route(key_of(id), *this);
}

}  // namespace

namespace {

constexpr std::uint32_t kStopReady = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kTimerReady = kStopReady - 1;
// Without a deadline, a pass runs once a second all the same.
constexpr auto kLongestSleep = std::chrono::seconds(1);

// The loop's next deadline as a timer in the epoll set. A timeout per epoll_wait would arm
// and cancel a kernel timer on every wake-up; this one is set again only when a deadline
// comes before the armed one. Each reply moves the loss timer later, so the armed one fires
// early once a probe timeout, and the spare pass sets the later one.
class Deadline {
  public:
    explicit Deadline(int fd) : fd_(fd) {}

    // False when the kernel refuses the timer.
    bool arm(Clock::time_point at) {
        if (armed_ <= at)
            return true;
        // Zero would disarm it.
        const std::int64_t since_boot = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(), 1);
        itimerspec value{};
        value.it_value.tv_sec = since_boot / 1'000'000'000;
        value.it_value.tv_nsec = since_boot % 1'000'000'000;
        if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &value, nullptr) != 0)
            return false;
        armed_ = at;
        return true;
    }
    // It fired: the next deadline is set whatever it is, which also clears its readiness.
    void fired() { armed_ = kUnarmed; }

  private:
    static constexpr Clock::time_point kUnarmed = Clock::time_point::max();
    int fd_;
    Clock::time_point armed_ = kUnarmed;  // every deadline comes before it
};

// The stop signal and the sockets, registered once: a poll per wake-up would register and
// unregister each of them every time. A socket's tag is its index.
std::expected<UniqueFd, std::string> watch_readiness(const StopSignal& stop,
                                                     const LoopbackSockets& sockets, int timer) {
    UniqueFd readiness(::epoll_create1(EPOLL_CLOEXEC));
    if (readiness.get() < 0)
        return std::unexpected(std::string("epoll_create1: ") + std::strerror(errno));
    const auto watch = [&readiness](int fd, std::uint32_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = tag;
        return ::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    };
    bool watched = watch(stop.fd(), kStopReady) && watch(timer, kTimerReady);
    for (std::size_t i = 0; watched && i < sockets.sockets.size(); ++i)
        watched = watch(sockets.sockets[i].get(), static_cast<std::uint32_t>(i));
    if (!watched)
        return std::unexpected(std::string("epoll_ctl: ") + std::strerror(errno));
    return readiness;
}

}  // namespace

std::expected<std::unique_ptr<Ngtcp2Listener>, std::string> Ngtcp2Listener::start(
    ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
    std::chrono::milliseconds idle_timeout) {
    auto stop = StopSignal::create();
    if (!stop)
        return std::unexpected(stop.error());
    auto sockets = bind_loopback(SOCK_DGRAM, port);
    if (!sockets)
        return std::unexpected("QUIC listener: " + sockets.error());
    std::unique_ptr<Ngtcp2Listener> listener(
        new Ngtcp2Listener(core, std::move(*stop), std::move(*sockets)));
    listener->idle_timeout_ = std::max(idle_timeout, std::chrono::milliseconds(0));
    auto context = make_server_context(TLS_server_method(), certificates, &listener->lookup_);
    if (!context)
        return std::unexpected("QUIC listener: " + context.error());
    listener->context_ = std::move(*context);
    listener->timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (listener->timer_.get() < 0)
        return std::unexpected(std::string("QUIC listener: timerfd_create: ") +
                               std::strerror(errno));
    if (auto readiness =
            watch_readiness(listener->stop_, listener->sockets_, listener->timer_.get());
        readiness)
        listener->readiness_ = std::move(*readiness);
    else
        return std::unexpected("QUIC listener: " + readiness.error());
    listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
    return listener;
}

Ngtcp2Listener::Ngtcp2Listener(ServerCore& core, StopSignal stop, LoopbackSockets sockets)
    : core_(core),
      stop_(std::move(stop)),
      sockets_(std::move(sockets)),
      port_(sockets_.port),
      lookup_([](SSL* ssl) { return attached_plan(ssl); }) {}

Ngtcp2Listener::~Ngtcp2Listener() {
    stop_.raise();
    if (thread_.joinable())
        thread_.join();
}

QuicConnectionCounts Ngtcp2Listener::connections() const {
    return {.handshaking = counts_.handshaking.load(std::memory_order_relaxed),
            .open = counts_.open.load(std::memory_order_relaxed),
            .plans = counts_.plans.load(std::memory_order_relaxed)};
}

std::optional<QuicDatagramCounts> Ngtcp2Listener::datagrams() const {
    return QuicDatagramCounts{.received = counts_.received.load(std::memory_order_relaxed),
                              .sent = counts_.sent.load(std::memory_order_relaxed)};
}

void Ngtcp2Listener::run() {
    block_broken_pipe_signal();
    Loop loop(core_, *context_, sockets_, idle_timeout_, counts_);
    std::vector<bool> readable(sockets_.sockets.size(), true);
    std::array<epoll_event, 8> ready{};
    Deadline deadline(timer_.get());
    for (;;) {
        if (const auto stalled = core_.stall_end()) {
            if (wait_fd(-1, 0, stop_, *stalled) == WaitResult::Stopped)
                break;
            std::ranges::fill(readable, true);
            continue;
        }
        const auto wake = loop.pass(readable);
        if (!deadline.arm(
                std::min(wake.value_or(Clock::time_point::max()), Clock::now() + kLongestSleep)))
            break;
        const int count =
            ::epoll_wait(readiness_.get(), ready.data(), static_cast<int>(ready.size()), -1);
        if (count < 0 && errno != EINTR)
            break;
        // Interrupted: every socket is read, as a read of one with nothing only says so.
        std::ranges::fill(readable, count < 0);
        bool stop = false;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t tag = ready[static_cast<std::size_t>(i)].data.u32;
            if (tag == kStopReady)
                stop = true;
            else if (tag == kTimerReady)
                deadline.fired();
            else if (tag < readable.size())
                readable[tag] = true;
        }
        if (stop)
            break;
    }
}

}  // namespace quorvelin::testserver
