// QUIC on ngtcp2 with GnuTLS: the raw client and the smallest server of quic_stacks_bench.
//
// The key exchange is X25519: Debian's GnuTLS offers no ML-KEM group, so this stack could
// not be the production one, which offers X25519MLKEM768 only. It shows what a request
// costs on a leaner QUIC stack; the key exchange is off the per-request path.
//
// One connection per endpoint, one thread, poll(2); datagrams in with recvmmsg and out
// with sendmmsg, one datagram each (no GSO); ngtcp2's own congestion control and pacing.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

#include "stacks.hpp"

namespace quorvelin::bench::stacks {
namespace {

// AES-256-GCM as OpenSSL's QUIC picks by default; X25519 for the reason above.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:-GROUP-ALL:"
    "+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";
// Sets the number of rows in out_ and so how many finished datagrams write_packets may hold before
// it has to flush.
constexpr std::size_t kBatch = 32;  // datagrams per recvmmsg / sendmmsg
// Size of one row in out_. write_packets lets ngtcp2 write up to its maximum UDP payload into a
// row, so that maximum must not exceed this.
constexpr std::size_t kDatagram = 1500;

// Every timestamp handed to ngtcp2 comes from here, because the library compares them with each
// other: packet times, expiries and initial_ts must share one clock that never steps back. For
// example, 2 s and 5 ns become 2,000,000,005.
ngtcp2_tstamp now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ngtcp2_tstamp>(now.tv_sec) * NGTCP2_SECONDS +
           static_cast<ngtcp2_tstamp>(now.tv_nsec);
}

// Matches ngtcp2's rand callback, which has no way to report failure, hence the dropped result.
// Both open and accept also call it directly to fill connection ids.
void random_bytes(std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, length);
}

// ngtcp2 calls this when it wants a further connection id to offer the peer, with the reset token
// that belongs to it. Unlike random_bytes it can report failure, and does so if either draw fails.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                      void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // The caller supplies only the wanted length; the id is not complete until datalen records it.
    cid->datalen = length;
    return 0;
}

// What a stream has still to send: whole buffers in order, the front one partly sent or
// acknowledged. The bytes stay until the peer acknowledges them (ngtcp2 keeps no copy).
struct SendQueue {
    // A view of bytes stored elsewhere. They must neither move nor change while the chunk is
    // queued, since a lost packet makes ngtcp2 read them again.
    struct Chunk {
        const std::uint8_t* data;
        std::size_t length;
        std::shared_ptr<const Bytes> owner;  // null: the caller keeps the bytes alive
    };
    // Two positions run through this queue: bytes before unsent_chunk/unsent_offset have been
    // handed to ngtcp2, and bytes before acked_in_front in the first chunk have been acknowledged.
    // The acknowledged position never overtakes the sent one.
    std::deque<Chunk> chunks;
    std::size_t unsent_chunk = 0;  // index into chunks
    std::size_t unsent_offset = 0;
    // Acknowledged bytes of the first chunk, kept until they cover the whole chunk and it can be
    // released.
    std::uint64_t acked_in_front = 0;

    // False means that everything was handed over, not that the queue is empty: chunks awaiting
    // acknowledgement are still in it.
    bool pending() const { return unsent_chunk < chunks.size(); }
    // Call only while pending() holds. It offers the rest of one chunk, never bytes of two, so
    // sent() has at most one chunk boundary to cross.
    ngtcp2_vec next() const {
        const Chunk& chunk = chunks[unsent_chunk];
        // ngtcp2_vec has a non-const pointer even for data that is only read, which is the reason
        // for the cast.
        return {const_cast<std::uint8_t*>(chunk.data) + unsent_offset,
                chunk.length - unsent_offset};
    }
    // Takes the count ngtcp2 accepted, which may be less than next() offered. With chunks of 100
    // and 50 bytes, sent(60) leaves the offset at 60; sent(40) then moves to chunk 1, offset 0.
    void sent(std::size_t n) {
        unsent_offset += n;
        if (unsent_offset == chunks[unsent_chunk].length) {
            ++unsent_chunk;
            unsent_offset = 0;
        }
    }
    // Takes the number of newly acknowledged bytes, not an absolute offset. Continuing with chunks
    // of 100 and 50 bytes, of which 120 are sent, acked(120) drops the first chunk and leaves 20
    // in acked_in_front.
    void acked(std::uint64_t n) {
        acked_in_front += n;
        while (!chunks.empty() && acked_in_front >= chunks.front().length) {
            acked_in_front -= chunks.front().length;
            chunks.pop_front();
            // unsent_chunk is an index, so it shifts down with each chunk removed from the front.
            // It cannot pass below zero here, as a fully acknowledged chunk was fully sent and
            // therefore lies before it. unsent_offset belongs to a later chunk and stays as it is.
            --unsent_chunk;
        }
    }
};

// Both directions of one bidirectional stream. The client keeps these in lanes_ and reuses them
// for many requests; the server makes them in find_stream as ids appear.
struct Stream {
    std::int64_t id = -1;
    SendQueue out;
    // Bytes received and not yet consumed as a frame. They may end in the middle of one, so the
    // rest is appended by later packets.
    Bytes in;
    bool busy = false;  // client: a request is out
};

// One connection on one UDP socket: the TLS session, the packet loop and the streams.
class Endpoint {
  public:
    Endpoint() = default;
    // Neither copied nor moved: the TLS session holds the address of reference_, and ngtcp2 holds
    // `this` as its callbacks' user data.
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    virtual ~Endpoint() {
        // Released in order of dependence: the connection refers to the TLS session, and the
        // session to the credentials. The null checks matter because open or accept can stop at
        // any step, and a server that saw no client has no connection at all.
        if (conn_ != nullptr)
            ngtcp2_conn_del(conn_);
        if (session_ != nullptr)
            gnutls_deinit(session_);
        if (credentials_ != nullptr)
            gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    int fd() const { return fd_; }

    // Reads every datagram waiting; false on a fatal connection error.
    bool read_packets() {
        // Each buffer can hold the largest possible UDP datagram, so none is truncated. They are
        // members because together they take 256 KiB, a lot for a stack frame.
        std::array<std::array<std::uint8_t, 65536>, 4>& buffers = receive_buffers_;
        std::array<mmsghdr, 4> messages{};
        std::array<iovec, 4> vectors{};
        std::array<sockaddr_storage, 4> addresses{};
        for (;;) {
            for (std::size_t i = 0; i < messages.size(); ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                // The headers are rebuilt on every pass because the kernel overwrites msg_namelen
                // with the length of the sender's address.
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &addresses[i];
                messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
            }
            const int got =
                ::recvmmsg(fd_, messages.data(), messages.size(), MSG_DONTWAIT, nullptr);
            // An empty socket shows up as EAGAIN and is the normal end of the loop; other errors
            // end the connection's loop through the false result.
            if (got <= 0)
                return got == 0 || errno == EAGAIN;
            for (int i = 0; i < got; ++i) {
                if (!packet(buffers[i].data(), messages[i].msg_len,
                            reinterpret_cast<sockaddr*>(&addresses[i]),
                            messages[i].msg_hdr.msg_namelen))
                    return false;
            }
            // A short batch means the socket had run empty, which saves the extra call that would
            // only return EAGAIN. A full batch of 4 says nothing about what is left, so the loop
            // reads again.
            if (static_cast<std::size_t>(got) < messages.size())
                return true;
        }
    }

    // Writes what ngtcp2 lets go now: stream data of every stream with some, ACKs and
    // retransmissions. False on a fatal error.
    bool write_packets() {
        // A server before its first client has nothing to write, and its loop must go on to poll,
        // so this counts as success.
        if (conn_ == nullptr)
            return true;
        // One timestamp serves the whole burst; the pacing update at the end uses the same one.
        const ngtcp2_tstamp ts = now_ns();
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        const std::size_t limit = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
        std::size_t queued = 0;
        std::size_t stream_index = 0;
        std::vector<Stream*> sending;
        // Collected once per call. Nothing is queued while the loop below runs, so the list stays
        // complete and stream_index only moves forward.
        for (Stream* stream : streams_in_order())
            if (stream->out.pending())
                sending.push_back(stream);
        for (;;) {
            // Once the streams are used up, the call is made with stream id -1. That closes a
            // packet still being filled and then lets out what needs no stream data, such as ACKs
            // and handshake messages. During the client's handshake, before it has lanes, every
            // call is of this kind.
            Stream* stream = stream_index < sending.size() ? sending[stream_index] : nullptr;
            ngtcp2_vec data{};
            if (stream != nullptr)
                data = stream->out.next();
            // Separate from the return value: ngtcp2 can accept stream bytes while still returning
            // WRITE_MORE, and leaves this at -1 when it took no stream data.
            ngtcp2_ssize taken = -1;
            ngtcp2_pkt_info info{};
            const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
                conn_, &path.path, &info, out_[queued].data(), limit, &taken,
                NGTCP2_WRITE_STREAM_FLAG_MORE, stream == nullptr ? -1 : stream->id,
                stream == nullptr ? nullptr : &data, stream == nullptr ? 0 : 1, ts);
            // Must come before the checks of `written`, since the bytes count as taken even when
            // no packet is finished yet. Skipping it would offer the same bytes again as new
            // stream data.
            if (stream != nullptr && taken > 0) {
                stream->out.sent(static_cast<std::size_t>(taken));
                if (!stream->out.pending())
                    ++stream_index;
            }
            // The packet has room left. The next call has to continue in the same buffer, which is
            // why queued does not move; this is how small messages of several streams share one
            // datagram.
            if (written == NGTCP2_ERR_WRITE_MORE)
                continue;
            // Only this stream is stuck, by its flow-control window or because its sending side is
            // closed. The others may still write, so the loop passes on to the next one; a blocked
            // stream keeps its bytes queued for a later call.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR) {
                ++stream_index;
                continue;
            }
            if (written < 0) {
                std::fprintf(stderr, "ngtcp2 write: %s\n",
                             ngtcp2_strerror(static_cast<int>(written)));
                return false;
            }
            // Nothing more may go now: either there is nothing to send or congestion control and
            // pacing hold it back. In the latter case ngtcp2's expiry brings the loop back here
            // through timeout_ms.
            if (written == 0)
                break;
            out_length_[queued++] = static_cast<std::size_t>(written);
            // With all 32 buffers full they must be sent before the first one is reused. The
            // second test then starts the next batch at index 0.
            if (queued == kBatch && !flush(queued))
                return false;
            if (queued == kBatch)
                queued = 0;
        }
        // Tells ngtcp2 that the burst is over so that pacing can set the time of the next one. It
        // is called once after the loop, not per packet.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return flush(queued);
    }

    // Milliseconds until ngtcp2's next timer, rounded up; -1 for none.
    int timeout_ms() const {
        if (conn_ == nullptr)
            return -1;
        // UINT64_MAX is ngtcp2's value for no timer, and becomes poll's "wait without limit".
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        if (expiry == UINT64_MAX)
            return -1;
        const ngtcp2_tstamp now = now_ns();
        // Rounding down would give 0 for the last fraction of a millisecond and make poll spin
        // until the timer is due. So 1 ns left gives 1 ms, and 1,000,001 ns gives 2 ms.
        return expiry <= now ? 0 : static_cast<int>((expiry - now + 999999) / 1000000);
    }

    // Runs loss detection, delayed ACKs and the idle timeout when due. It only updates the
    // connection's state; packets that result leave with the next write_packets. An error, such as
    // the idle timeout, ends the caller's loop.
    bool handle_expiry() {
        if (conn_ == nullptr || ngtcp2_conn_get_expiry(conn_) > now_ns())
            return true;
        const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
        if (rv != 0)
            std::fprintf(stderr, "ngtcp2 expiry: %s\n", ngtcp2_strerror(rv));
        return rv == 0;
    }

    // One turn: wait for the socket or the timer (or `stop`), read, run timers, write.
    // False on failure or stop.
    bool turn(int stop) {
        // Sending is the caller's part: both the client's loops and the server's call
        // write_packets before each turn, so nothing sendable waits while poll sleeps. A negative
        // `stop` leaves the second entry out.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop, POLLIN, 0}};
        ::poll(fds, stop >= 0 ? 2 : 1, timeout_ms());
        // Stop takes precedence over datagrams that arrived in the same wait.
        if (stop >= 0 && (fds[1].revents & POLLIN) != 0)
            return false;
        // Timers run after the read, so an ACK that has just arrived can cancel a retransmission
        // before it is judged overdue. After a plain timeout the read is skipped and only the
        // timers run.
        return ((fds[0].revents & POLLIN) == 0 || read_packets()) && handle_expiry();
    }

  protected:
    // Receives one datagram from read_packets. The client passes it straight to read_packet; the
    // server may first have to create the connection from it.
    virtual bool packet(const std::uint8_t* data, std::size_t length, const sockaddr* from,
                        socklen_t from_length) = 0;
    virtual std::vector<Stream*> streams_in_order() = 0;
    // May return null, in which case the callbacks ignore the stream's data or acknowledgement.
    virtual Stream* find_stream(std::int64_t id) = 0;
    // Whole frames may have arrived on `stream`.
    virtual void received(Stream& stream) = 0;

    // Needs conn_ to exist. ngtcp2 decrypts the datagram and calls the callbacks below from within
    // this call, so received() runs before it returns.
    bool read_packet(const std::uint8_t* data, std::size_t length, const sockaddr* from,
                     socklen_t from_length) {
        ngtcp2_path path{};
        path.local = {reinterpret_cast<sockaddr*>(&local_), local_length_};
        path.remote = {const_cast<sockaddr*>(from), from_length};
        ngtcp2_pkt_info info{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, now_ns());
        // DRAINING means that the peer has closed the connection, which is not reported as a read
        // error.
        if (rv != 0 && rv != NGTCP2_ERR_DRAINING) {
            std::fprintf(stderr, "ngtcp2 read: %s\n", ngtcp2_strerror(rv));
            return false;
        }
        return true;
    }

    // The callbacks both roles share. Each role adds the one for its first Initial packet:
    // client_initial in open, recv_client_initial in accept.
    ngtcp2_callbacks callbacks() {
        ngtcp2_callbacks made{};
        made.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        made.encrypt = ngtcp2_crypto_encrypt_cb;
        made.decrypt = ngtcp2_crypto_decrypt_cb;
        made.hp_mask = ngtcp2_crypto_hp_mask_cb;
        made.recv_retry = ngtcp2_crypto_recv_retry_cb;
        made.update_key = ngtcp2_crypto_update_key_cb;
        made.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        made.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        made.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        made.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        made.rand = random_bytes;
        made.get_new_connection_id = new_connection_id;
        made.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                                   const std::uint8_t* data, std::size_t length, void* self,
                                   void*) {
            auto* endpoint = static_cast<Endpoint*>(self);
            Stream* stream = endpoint->find_stream(id);
            if (stream != nullptr) {
                // ngtcp2 delivers stream data in order and without gaps, so appending is enough to
                // rebuild the byte stream.
                stream->in.insert(stream->in.end(), data, data + length);
                endpoint->received(*stream);
            }
            // Every byte is consumed at once: the windows move with it.
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        };
        made.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                           std::uint64_t length, void* self, void*) {
            // `length` counts the bytes newly acknowledged, which is the form SendQueue::acked
            // expects.
            if (Stream* stream = static_cast<Endpoint*>(self)->find_stream(id))
                stream->out.acked(length);
            return 0;
        };
        return made;
    }

    // Both roles use the same limits, so each side's sending is bounded by the values the other
    // side announces here.
    static void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        // These two cap how far ngtcp2 may grow the receive windows by itself, 24 MiB for the
        // connection and 6 MiB per stream. The initial values below are where they start.
        settings.max_window = 24 << 20;
        settings.max_stream_window = 6 << 20;
        ngtcp2_transport_params_default(&params);
        params.initial_max_data = 16 << 20;
        // "Local" covers streams this side opens, "remote" those the peer opens. The client's
        // lanes use the first on the client and the second on the server.
        params.initial_max_stream_data_bidi_local = 2 << 20;
        params.initial_max_stream_data_bidi_remote = 2 << 20;
        // The client opens all its lanes at once after the handshake, so asking for more than 128
        // against a peer with this limit makes open fail.
        params.initial_max_streams_bidi = 128;
        params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    }

    bool tls_common(unsigned flags, const char* what) {
        int rv = gnutls_certificate_allocate_credentials(&credentials_);
        // QUIC has no EndOfEarlyData message, unlike TLS over TCP, so GnuTLS is told to leave it
        // out. Each step runs only if the previous one succeeded, and rv keeps the first error for
        // the message.
        if (rv == 0)
            rv = gnutls_init(&session_,
                             flags | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        if (rv == 0)
            rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
        if (rv != 0) {
            std::fprintf(stderr, "%s: %s\n", what, gnutls_strerror(rv));
            return false;
        }
        // The crypto helpers get from the TLS session to the connection through this function. It
        // reads conn_ when called, not now, because the session is set up before the connection
        // exists.
        reference_.get_conn = [](ngtcp2_crypto_conn_ref* reference) {
            return static_cast<Endpoint*>(reference->user_data)->conn_;
        };
        reference_.user_data = this;
        gnutls_session_set_ptr(session_, &reference_);
        return true;
    }

    bool set_alpn(const Alpn& alpn, unsigned flags) {
        std::vector<gnutls_datum_t> protocols;
        // The wire form is a list of names, each preceded by one length byte. For "\x02h3" at 0,
        // the entry points at byte 1 with length 2 and the next name would begin at 3.
        for (std::size_t at = 0; at < alpn.wire.size();) {
            const auto length = static_cast<unsigned char>(alpn.wire[at]);
            protocols.push_back(
                {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.wire.data())) + at + 1,
                 length});
            at += 1 + length;
        }
        return gnutls_alpn_set_protocols(session_, protocols.data(),
                                         static_cast<unsigned>(protocols.size()), flags) == 0;
    }

    int fd_ = -1;
    // The address getsockname reported after bind or connect. It goes into the path of every
    // packet read, and has to match the one the connection was created with.
    sockaddr_storage local_{};
    socklen_t local_length_ = 0;
    // Null until the client's open or the server's first acceptable packet creates it. The write,
    // timeout and expiry methods treat null as an idle endpoint.
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    ngtcp2_crypto_conn_ref reference_{};

  private:
    bool flush(std::size_t count) {
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        for (std::size_t i = 0; i < count; ++i) {
            vectors[i] = {out_[i].data(), out_length_[i]};
            // No destination is set: the socket must be connected. The client connects in open,
            // the server at the end of accept.
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may send fewer than asked: with 5 queued and 3 sent, the next call starts at
        // message 3.
        for (std::size_t done = 0; done < count;) {
            const int sent =
                ::sendmmsg(fd_, messages.data() + done, static_cast<unsigned>(count - done), 0);
            if (sent < 0) {
                // The socket's send buffer is full. Waiting until it is writable keeps the
                // datagrams; the 100 ms limit only makes the loop try again.
                if (errno == EAGAIN) {
                    pollfd waiting{fd_, POLLOUT, 0};
                    ::poll(&waiting, 1, 100);
                    continue;
                }
                std::fprintf(stderr, "sendmmsg failed\n");
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    std::array<std::array<std::uint8_t, kDatagram>, kBatch> out_{};
    // Length of each finished datagram in out_, at the same index.
    std::array<std::size_t, kBatch> out_length_{};
    std::array<std::array<std::uint8_t, 65536>, 4> receive_buffers_{};
};

// --- client ------------------------------------------------------------------------

class Ngtcp2Client final : public StackClient, public Endpoint {
  public:
    // Blocks until the handshake is done and all lanes are open. On false the object is partly set
    // up and fit only for destruction.
    bool open(unsigned short port, const ServerFiles& files, const Alpn& alpn, int streams) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local_length_ = sizeof local_;
        // Connecting first makes the kernel choose the local address and port, which getsockname
        // then reads for the path.
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_length_) != 0)
            return false;
        std::memcpy(&remote_, &peer, sizeof peer);
        // The trust file call returns the number of certificates loaded, so 0 is a failure too:
        // without a CA the server's certificate could not be verified.
        if (!tls_common(GNUTLS_CLIENT, "ngtcp2 client TLS") ||
            gnutls_certificate_set_x509_trust_file(credentials_, files.ca.c_str(),
                                                   GNUTLS_X509_FMT_PEM) <= 0 ||
            ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            !set_alpn(alpn, 0) ||
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9) != 0) {
            std::fprintf(stderr, "ngtcp2 client: TLS setup failed\n");
            return false;
        }
        // Makes GnuTLS check the certificate chain and the name during the handshake, so a
        // mismatch surfaces there as a failed handshake.
        gnutls_session_set_verify_cert(session_, "localhost", 0);
        ngtcp2_cid dcid{};
        ngtcp2_cid scid{};
        // The client has to invent the server's connection id for its first packets, and QUIC
        // requires that to be random and at least 8 bytes long.
        dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
        scid.datalen = 8;
        random_bytes(dcid.data, dcid.datalen, nullptr);
        random_bytes(scid.data, scid.datalen, nullptr);
        ngtcp2_path path{};
        path.local = {reinterpret_cast<sockaddr*>(&local_), local_length_};
        path.remote = {reinterpret_cast<sockaddr*>(&remote_), sizeof peer};
        ngtcp2_callbacks calls = callbacks();
        calls.client_initial = ngtcp2_crypto_client_initial_cb;
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        settings_for(settings, params);
        // The cast matters: with two base classes the Endpoint part may lie at another address
        // than the object, and the callbacks turn the void pointer straight back into an Endpoint.
        const int rv =
            ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &calls,
                                   &settings, &params, nullptr, static_cast<Endpoint*>(this));
        if (rv != 0) {
            std::fprintf(stderr, "ngtcp2 client: %s\n", ngtcp2_strerror(rv));
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        const ngtcp2_tstamp deadline = now_ns() + 5 * NGTCP2_SECONDS;
        // write_packets comes first because the client speaks first; a turn before it would wait
        // for an answer to nothing. The deadline is looked at once per turn.
        while (!ngtcp2_conn_get_handshake_completed(conn_)) {
            if (!write_packets() || now_ns() > deadline || !turn(-1)) {
                std::fprintf(stderr, "ngtcp2 client: handshake failed\n");
                return false;
            }
        }
        // Sized once and never again, so pointers to lanes stay valid. The streams are opened in
        // order, which gives lane i the id 4 * i that find_stream relies on.
        lanes_.resize(static_cast<std::size_t>(streams));
        for (Stream& lane : lanes_) {
            if (ngtcp2_conn_open_bidi_stream(conn_, &lane.id, nullptr) != 0) {
                std::fprintf(stderr, "ngtcp2 client: could not open a stream\n");
                return false;
            }
        }
        // The loop ended after a turn, so what that turn left to send goes out now instead of with
        // the first request.
        return write_packets();
    }

    // Keeps up to in_flight requests out, at most one per lane, and sends the next on a lane once
    // its response is complete. With count 5 and 2 lanes, 2 go out at once and the other 3 follow
    // as responses arrive.
    bool run(std::span<const std::uint8_t> request, int count, int in_flight) override {
        const Bytes& kept = keep(request);
        int sent = 0;
        done_ = 0;
        const std::size_t lanes = std::min<std::size_t>(in_flight, lanes_.size());
        auto send = [&](Stream& lane) {
            // No owner: kept_ holds these bytes for the client's lifetime, so many requests can
            // share one copy.
            lane.out.chunks.push_back({kept.data(), kept.size(), nullptr});
            lane.busy = true;
            ++sent;
        };
        for (std::size_t i = 0; i < lanes && sent < count; ++i)
            send(lanes_[i]);
        while (done_ < count) {
            // received() runs inside turn and can only set flags and counters; this is where a bad
            // response turns into a failed run.
            if (!write_packets() || !turn(-1) || failed_)
                return false;
            for (std::size_t i = 0; i < lanes; ++i) {
                if (!lanes_[i].busy && sent < count)
                    send(lanes_[i]);
            }
        }
        return true;
    }

  protected:
    bool packet(const std::uint8_t* data, std::size_t length, const sockaddr* from,
                socklen_t from_length) override {
        return read_packet(data, length, from, from_length);
    }
    std::vector<Stream*> streams_in_order() override {
        std::vector<Stream*> all;
        for (Stream& lane : lanes_)
            all.push_back(&lane);
        return all;
    }
    Stream* find_stream(std::int64_t id) override {
        // The low two bits of a QUIC stream id give its initiator and direction; 0 means
        // client-opened and bidirectional. So id 8 is lane 2, while id 5 has no lane.
        const auto index = static_cast<std::size_t>(id / 4);
        return id >= 0 && id % 4 == 0 && index < lanes_.size() ? &lanes_[index] : nullptr;
    }
    void received(Stream& lane) override {
        // A negative length marks the response as unusable, 0 means the length cannot be told yet,
        // and otherwise it is the size of the whole frame.
        const long length = response_frame_length(lane.in);
        if (length < 0) {
            failed_ = true;
            return;
        }
        if (length == 0 || lane.in.size() < static_cast<std::size_t>(length))
            return;
        // Removes exactly one frame. Clearing busy then lets run reuse the lane after the current
        // turn.
        lane.in.erase(lane.in.begin(), lane.in.begin() + length);
        lane.busy = false;
        ++done_;
    }

  private:
    // Request bytes live as long as the client: ngtcp2 may send them again until acknowledged.
    const Bytes& keep(std::span<const std::uint8_t> request) {
        // Equal requests share one entry, so repeated runs with the same bytes do not make the
        // list grow.
        for (const Bytes& kept : kept_)
            if (std::equal(kept.begin(), kept.end(), request.begin(), request.end()))
                return kept;
        return kept_.emplace_back(request.begin(), request.end());
    }

    sockaddr_storage remote_{};
    std::vector<Stream> lanes_;
    // A list, because run holds a reference to an element and queued chunks point at its bytes;
    // appending another request must not move them.
    std::list<Bytes> kept_;
    int done_ = 0;
    // Not reset by run: after a bad response the position in the stream is unknown, so later runs
    // fail as well.
    bool failed_ = false;
};

// --- server ------------------------------------------------------------------------

class Ngtcp2Server final : public StackServer, public Endpoint {
  public:
    Ngtcp2Server(const ServerFiles& files, const Alpn& alpn, const Answerer& answerer)
        : files_(files), alpn_(alpn), answerer_(answerer) {}
    // The loop on that thread calls this class's overrides and uses streams_, conn_ and fd_, so
    // the thread has to go before any of them.
    ~Ngtcp2Server() override { thread_.reset(); }

    bool open(int cpu) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local_length_ = sizeof local_;
        // The port is left 0 in the address, so the kernel picks a free one; getsockname then
        // tells which, for port().
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_length_) != 0)
            return false;
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local_)->sin_port);
        // Started last, when the socket and port_ are ready. From here on the connection and the
        // streams belong to this thread.
        thread_.emplace(cpu, [this](int stop) {
            // Replies queued in the body are written by the loop condition before the next poll,
            // so they do not wait for another event.
            while (write_packets() && turn(stop)) {
                for (auto& [id, stream] : streams_)
                    answer(stream);
            }
        });
        return true;
    }
    unsigned short port() const override { return port_; }
    const ServerThread& thread() const override { return *thread_; }

  protected:
    bool packet(const std::uint8_t* data, std::size_t length, const sockaddr* from,
                socklen_t from_length) override {
        // The datagram that creates the connection is also its first input: accept only parses the
        // header, and read_packet then processes the same bytes.
        if (conn_ == nullptr && !accept(data, length, from, from_length))
            return true;  // not a connection's first packet: dropped
        return read_packet(data, length, from, from_length);
    }
    std::vector<Stream*> streams_in_order() override {
        std::vector<Stream*> all;
        for (auto& [id, stream] : streams_)
            all.push_back(&stream);
        return all;
    }
    Stream* find_stream(std::int64_t id) override {
        // Creates the stream on first sight, so the result is never null. An unordered_map keeps
        // its elements in place when it grows, so pointers to them remain valid.
        auto [found, added] = streams_.try_emplace(id);
        if (added)
            found->second.id = id;
        return &found->second;
    }
    // Nothing to do here: the loop calls answer after the turn, when all packets of that turn have
    // been added to the streams.
    void received(Stream&) override {}

  private:
    void answer(Stream& stream) {
        if (stream.in.empty())
            return;
        auto reply = std::make_shared<Bytes>();
        const long used = answerer_.answer(stream.in, *reply);
        // No complete request yet; the bytes stay in `in` and are looked at again after the next
        // turn.
        if (used <= 0)
            return;
        stream.in.erase(stream.in.begin(), stream.in.begin() + used);
        // The chunk shares ownership of the reply, which is freed when SendQueue::acked drops the
        // chunk. If 100 of 150 input bytes were used, the other 50 stay for the next request.
        stream.out.chunks.push_back({reply->data(), reply->size(), reply});
    }

    bool accept(const std::uint8_t* data, std::size_t length, const sockaddr* from,
                socklen_t from_length) {
        ngtcp2_pkt_hd header{};
        // Rejects anything that cannot open a connection, before any TLS state is allocated.
        if (ngtcp2_accept(&header, data, length) != 0)
            return false;
        if (!tls_common(GNUTLS_SERVER, "ngtcp2 server TLS") ||
            gnutls_certificate_set_x509_key_file(credentials_, files_.certificate.c_str(),
                                                 files_.key.c_str(), GNUTLS_X509_FMT_PEM) != 0 ||
            ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            !set_alpn(alpn_, GNUTLS_ALPN_SERVER_PRECEDENCE)) {
            std::fprintf(stderr, "ngtcp2 server: TLS setup failed\n");
            return false;
        }
        // `from` points into a local array of read_packets, so the address is copied into the
        // object.
        std::memcpy(&remote_, from, from_length);
        ngtcp2_path path{};
        path.local = {reinterpret_cast<sockaddr*>(&local_), local_length_};
        path.remote = {reinterpret_cast<sockaddr*>(&remote_), from_length};
        ngtcp2_callbacks calls = callbacks();
        calls.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        settings_for(settings, params);
        // The client compares this with the id it invented for its first packet, and gives up the
        // handshake if they differ. The server's own id is the fresh scid below.
        params.original_dcid = header.dcid;
        params.original_dcid_present = 1;
        ngtcp2_cid scid{};
        scid.datalen = 8;
        random_bytes(scid.data, scid.datalen, nullptr);
        // The client's source id becomes the destination id of everything the server sends, hence
        // header.scid in the first place.
        const int rv =
            ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &calls,
                                   &settings, &params, nullptr, static_cast<Endpoint*>(this));
        if (rv != 0) {
            std::fprintf(stderr, "ngtcp2 server: %s\n", ngtcp2_strerror(rv));
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        // One client: the socket sends to it from now on.
        return ::connect(fd_, from, from_length) == 0;
    }

    // Own copies, since accept reads them on the server thread long after the constructor has
    // returned. answerer_ is a reference and must outlive the server.
    ServerFiles files_;
    Alpn alpn_;
    const Answerer& answerer_;
    sockaddr_storage remote_{};
    unsigned short port_ = 0;
    std::unordered_map<std::int64_t, Stream> streams_;
    std::optional<ServerThread> thread_;
};

}  // namespace

// Returns null if the socket cannot be set up. TLS problems do not show here, as the certificate
// is not loaded until the first client's packet arrives.
ServerPtr start_ngtcp2_server(const ServerFiles& files, const Alpn& alpn, const Answerer& answerer,
                              int cpu) {
    // Placed on the heap before open, because the thread started there captures the object's
    // address.
    auto server = std::make_unique<Ngtcp2Server>(files, alpn, answerer);
    if (!server->open(cpu)) {
        std::fprintf(stderr, "ngtcp2 server: socket setup failed\n");
        return nullptr;
    }
    return server;
}

// Returns a client whose handshake is complete and whose streams are open, or null; a partly
// opened one is destroyed here. It starts no thread, so the connection advances only while run is
// being called.
ClientPtr connect_ngtcp2_client(unsigned short port, const ServerFiles& files, const Alpn& alpn,
                                int streams) {
    auto client = std::make_unique<Ngtcp2Client>();
    if (!client->open(port, files, alpn, streams))
        return nullptr;
    return client;
}

}  // namespace quorvelin::bench::stacks
