/*
 * Builds request frames as byte vectors and carries them over either a TLS socket or a QUIC
 * stream, both behind the Channel interface, so read_response works on either transport.
 * Connecting creates a context, a non-blocking loopback socket and an SSL object, then repeats the
 * handshake until it succeeds, fails or passes its deadline. Reads and writes follow the same
 * pattern: try, check the deadline, wait briefly, try again. For QUIC the waiting step is
 * QuicClient::pump, which also drives the connection, so the client must outlive its stream
 * channels.
 */
#pragma once

// Test clients that speak the wire protocol through OpenSSL directly, with frames
// built by hand, so the server is checked without any of the client library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/protocol/vu128.hpp"
#include "quorvelin/testserver/openssl_handles.hpp"

namespace quorvelin::testserver::wire {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Turns a duration into a fixed point in time, so one deadline can cover several reads or writes
// without restarting at each step.
inline Clock::time_point after(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}
inline constexpr std::chrono::milliseconds kPatience{5000};

// ---- frames, by hand from the byte layouts -------------------------------------------------

inline void put_vu128(Bytes& out, std::uint64_t value) {
    const auto encoded = protocol::encode_vu128(value);
    out.insert(out.end(), encoded.view().begin(), encoded.view().end());
}
// Emits the highest byte first: the value 7 becomes seven zero bytes and then 07.
inline void put_be64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes ping_frame(std::uint64_t id) {
    Bytes out{0x01};
    put_vu128(out, id);
    return out;
}
// Shared layout of get and delete: opcode, request ID, namespace, a one-byte item length, then the
// item. The length byte holds at most 255, so longer items cannot be described. For example
// get_frame(9, 1, "k") is 02 09, seven zero bytes, 01, 01 6B: 12 bytes in all.
inline Bytes item_frame(std::uint8_t opcode, std::uint64_t id, std::uint64_t ns,
                        const Bytes& item) {
    Bytes out{opcode};
    put_vu128(out, id);
    put_be64(out, ns);
    out.push_back(static_cast<std::uint8_t>(item.size()));
    put_bytes(out, item);
    return out;
}
inline Bytes get_frame(std::uint64_t id, std::uint64_t ns, const Bytes& item) {
    return item_frame(0x02, id, ns, item);
}
inline Bytes delete_frame(std::uint64_t id, std::uint64_t ns, const Bytes& item) {
    return item_frame(0x04, id, ns, item);
}
// flags: bits 0-1 condition, 2-3 expiration mode, 4-5 eviction mode.
inline Bytes set_frame(std::uint64_t id, std::uint64_t ns, const Bytes& item, const Bytes& value,
                       std::uint8_t flags = 0, std::optional<std::uint64_t> ttl = std::nullopt) {
    // Both lengths come before the optional TTL, and the item and value bytes come last. Passing a
    // TTL does not change the flags, so the caller must set the expiration bits to match.
    Bytes out{0x03};
    put_vu128(out, id);
    put_be64(out, ns);
    out.push_back(flags);
    out.push_back(static_cast<std::uint8_t>(item.size()));
    put_vu128(out, value.size());
    if (ttl)
        put_vu128(out, *ttl);
    put_bytes(out, item);
    put_bytes(out, value);
    return out;
}
// For requests whose body is only a namespace ID; the caller supplies the opcode.
inline Bytes namespace_frame(std::uint8_t opcode, std::uint64_t id, std::uint64_t ns) {
    Bytes out{opcode};
    put_vu128(out, id);
    put_be64(out, ns);
    return out;
}
inline Bytes open_frame(std::uint64_t id, std::string_view name,
                        std::optional<std::uint8_t> create_policy = std::nullopt,
                        std::optional<std::uint64_t> ttl = std::nullopt) {
    Bytes out{0x07};
    put_vu128(out, id);
    // The byte is 0x01 exactly when a policy follows. A TTL given without a policy is not written,
    // because it belongs to the policy.
    out.push_back(create_policy ? 0x01 : 0x00);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    put_bytes(out, text(name));
    if (create_policy) {
        out.push_back(*create_policy);
        if (ttl)
            put_vu128(out, *ttl);
    }
    return out;
}
inline Bytes update_policy_frame(std::uint64_t id, std::uint64_t ns, std::uint64_t revision,
                                 std::uint8_t policy,
                                 std::optional<std::uint64_t> ttl = std::nullopt) {
    Bytes out{0x08};
    put_vu128(out, id);
    put_be64(out, ns);
    put_be64(out, revision);
    out.push_back(policy);
    if (ttl)
        put_vu128(out, *ttl);
    return out;
}
inline Bytes namespace_delete_frame(std::uint64_t id, std::uint64_t ns, std::uint64_t revision) {
    Bytes out{0x09};
    put_vu128(out, id);
    // Unlike the other namespace frames, this one has a zero byte between the request ID and the
    // namespace ID.
    out.push_back(0x00);
    put_be64(out, ns);
    put_be64(out, revision);
    return out;
}

// ---- channels ------------------------------------------------------------------------------

enum class ReadEnd : std::uint8_t { Timeout, Closed, Reset, Error };

// Also used for failed writes. The code is filled only when a QUIC read finds the stream reset,
// and the text only where an OpenSSL error was collected.
struct ReadFailure {
    ReadEnd end{};
    std::uint64_t code = 0;  // QUIC reset code
    std::string text{};
};

class Channel {
  public:
    virtual ~Channel() = default;
    // Writes everything before the deadline, or says why not.
    virtual std::expected<void, ReadFailure> write(std::span<const std::uint8_t> bytes,
                                                   Clock::time_point deadline) = 0;
    // Success returns at least one byte for a non-empty buffer, but possibly fewer than asked for.
    // The end of the data is reported as a failure with ReadEnd::Closed, not as a count of zero.
    virtual std::expected<std::size_t, ReadFailure> read_some(std::span<std::uint8_t> out,
                                                              Clock::time_point deadline) = 0;
};

// Collects short reads until n bytes have arrived. With n equal to 0 it returns at once without
// touching the channel. On failure the bytes read so far are dropped, so the channel cannot be
// resumed at a frame boundary.
inline std::expected<Bytes, ReadFailure> read_exact(Channel& channel, std::size_t n,
                                                    Clock::time_point deadline) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        auto got = channel.read_some(std::span(out).subspan(done), deadline);
        if (!got)
            return std::unexpected(got.error());
        done += *got;
    }
    return out;
}

// A response as received, decoded leniently so damaged headers can be inspected.
struct RawResponse {
    std::uint8_t status = 0;
    Bytes id_field;
    Bytes length_field;
    std::uint64_t request_id = 0;
    std::uint64_t payload_length = 0;
    Bytes payload;
};

// Returns the field's raw bytes together with its value. It accepts encodings longer than
// necessary, since nothing here checks for the shortest form.
inline std::expected<std::pair<Bytes, std::uint64_t>, ReadFailure> read_raw_vu128(
    Channel& channel, Clock::time_point deadline) {
    auto first = read_exact(channel, 1, deadline);
    if (!first)
        return std::unexpected(first.error());
    const std::uint8_t b0 = (*first)[0];
    // The first byte alone fixes the length. From 0xF0 up its low three bits count the bytes that
    // follow, less one: 0xF0 means 2 in total and 0xF7 means 9.
    std::size_t total = b0 < 0x80   ? 1
                        : b0 < 0xC0 ? 2
                        : b0 < 0xE0 ? 3
                        : b0 < 0xF0 ? 4
                                    : (b0 & 7) + 2;
    // For a one-byte field this asks for zero bytes and succeeds without waiting.
    auto rest = read_exact(channel, total - 1, deadline);
    if (!rest)
        return std::unexpected(rest.error());
    Bytes field = *first;
    put_bytes(field, *rest);
    std::uint64_t value = 0;
    // Reads the bytes from the given index to the end as a little-endian number, starting with the
    // last byte so that it lands highest.
    auto le = [&](std::size_t from) {
        std::uint64_t v = 0;
        for (std::size_t i = field.size(); i-- > from;)
            v = (v << 8) | field[i];
        return v;
    };
    switch (total) {
        case 1:
            value = b0;
            break;
        case 2:
            // The first byte carries the low six bits. For AC 04, 0xAC & 0x3F is 44 and 4 << 6 is
            // 256, giving 300. The three- and four-byte forms keep five and four low bits in the
            // same way.
            value = (b0 & 0x3Fu) | (le(1) << 6);
            break;
        case 3:
            value = (b0 & 0x1Fu) | (le(1) << 5);
            break;
        case 4:
            value = (b0 & 0x0Fu) | (le(1) << 4);
            break;
        default:
            // Here the first byte gives only the length, so the whole value is in the bytes after
            // it.
            value = le(1);
            break;
    }
    return std::pair{field, value};
}

// Reads status, request ID, length and payload in wire order, all under one deadline. The default
// limit of 1 << 27 is 128 MiB.
inline std::expected<RawResponse, ReadFailure> read_response(
    Channel& channel, Clock::time_point deadline = after(kPatience),
    std::uint64_t max_payload = 1u << 27) {
    RawResponse response;
    auto status = read_exact(channel, 1, deadline);
    if (!status)
        return std::unexpected(status.error());
    response.status = (*status)[0];
    auto id = read_raw_vu128(channel, deadline);
    if (!id)
        return std::unexpected(id.error());
    std::tie(response.id_field, response.request_id) = *id;
    auto length = read_raw_vu128(channel, deadline);
    if (!length)
        return std::unexpected(length.error());
    std::tie(response.length_field, response.payload_length) = *length;
    // A length over the limit is returned as success with an empty payload, before anything is
    // allocated for it. Callers can compare payload_length with payload.size() to notice; the
    // channel is then still positioned at the payload.
    if (response.payload_length > max_payload)
        return response;
    auto payload = read_exact(channel, response.payload_length, deadline);
    if (!payload)
        return std::unexpected(payload.error());
    response.payload = std::move(*payload);
    return response;
}

inline std::string openssl_error() {
    return take_openssl_error("no OpenSSL error");
}

// Waits until `fd` is ready for `events` or the deadline (at most `slice`).
inline void wait_ready(int fd, short events, Clock::time_point deadline,
                       std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
    // Rounding up makes 0.4 ms left wait 1 ms instead of spinning with a zero timeout. The clamp
    // to 0 matters once the deadline has passed, because poll treats a negative timeout as
    // endless. Callers retry their operation whether or not the socket became ready.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::max<std::int64_t>(0, std::min(left, slice).count());
    pollfd p{fd, events, 0};
    ::poll(&p, 1, static_cast<int>(wait));
}

inline void set_server_name(SSL* ssl) {
    // SSL_ctrl takes a non-const pointer, so the name is a writable array rather than a string
    // literal.
    static char name[] = "localhost";
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
}

// The CA file verifies the server's certificate. The ALPN name must fit in 255 bytes because its
// length is sent in one byte, and a handshake can succeed only with a group from the groups list.
struct ClientTls {
    std::filesystem::path ca;
    std::string alpn = "quorvelin/1";
    std::string groups = "X25519MLKEM768";
};

// The method decides between TLS over TCP and QUIC; everything else is common to both clients.
inline std::expected<SslCtxPtr, std::string> client_context(const SSL_METHOD* method,
                                                            const ClientTls& tls) {
    SslCtxPtr ctx(SSL_CTX_new(method));
    if (!ctx)
        return std::unexpected(openssl_error());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    if (SSL_CTX_set1_groups_list(ctx.get(), tls.groups.c_str()) != 1 ||
        SSL_CTX_load_verify_file(ctx.get(), tls.ca.c_str()) != 1) {
        return std::unexpected(openssl_error());
    }
    // Makes a certificate that does not verify against the CA file fail the handshake. The host
    // name check is added per connection with SSL_set1_host.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // ALPN lists put a length byte before each name, so "quorvelin/1" becomes 0x0B and 11
    // characters, 12 bytes in all.
    Bytes alpn{static_cast<std::uint8_t>(tls.alpn.size())};
    put_bytes(alpn, text(tls.alpn));
    SSL_CTX_set_alpn_protos(ctx.get(), alpn.data(), static_cast<unsigned>(alpn.size()));
    return ctx;
}

// The socket is non-blocking, so a TCP connect may still be in progress on return and the
// handshake loop does the waiting. For a datagram socket, connect only fixes the peer address. The
// caller owns the descriptor.
inline int connected_socket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// ---- TLS over TCP --------------------------------------------------------------------------

class TlsClient final : public Channel {
  public:
    static std::expected<std::unique_ptr<TlsClient>, std::string> connect(
        std::uint16_t port, const ClientTls& tls, Clock::time_point deadline = after(kPatience)) {
        auto ctx = client_context(TLS_client_method(), tls);
        if (!ctx)
            return std::unexpected(ctx.error());
        // The object exists before the socket is opened, so each later early return releases what
        // has been set up through the destructor. The constructor is private, which rules out
        // make_unique.
        std::unique_ptr<TlsClient> client(new TlsClient());
        client->ctx_ = std::move(*ctx);
        client->fd_ = connected_socket(SOCK_STREAM, port);
        // Turns off Nagle's algorithm, so small frames are not held back waiting for an
        // acknowledgement.
        const int on = 1;
        ::setsockopt(client->fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client->ssl_.reset(SSL_new(client->ctx_.get()));
        SSL* ssl = client->ssl_.get();
        SSL_set_fd(ssl, client->fd_);
        set_server_name(ssl);
        SSL_set1_host(ssl, "localhost");
        // Partial writes let SSL_write_ex report progress before the whole buffer is sent, which
        // the loop in write() relies on. The moving-buffer mode permits a retry from a different
        // address.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            const int result = SSL_connect(ssl);
            if (result == 1)
                return client;
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return std::unexpected("handshake failed: " + openssl_error());
            }
            if (Clock::now() >= deadline)
                return std::unexpected("handshake timed out");
            wait_ready(client->fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        }
    }
    ~TlsClient() override {
        // The SSL object still refers to the socket, so it goes first. SSL_set_fd leaves closing
        // the descriptor to its owner.
        ssl_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }

    SSL* ssl() const { return ssl_.get(); }
    int native_handle() const { return fd_; }

    std::expected<void, ReadFailure> write(std::span<const std::uint8_t> bytes,
                                           Clock::time_point deadline) override {
        while (!bytes.empty()) {
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
            if (result == 1) {
                bytes = bytes.subspan(written);
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), result);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                return std::unexpected(ReadFailure{ReadEnd::Error, 0, openssl_error()});
            }
            // Checked only after an attempt that could not proceed, so even an expired deadline
            // allows one try.
            if (Clock::now() >= deadline)
                return std::unexpected(ReadFailure{ReadEnd::Timeout});
            wait_ready(fd_, POLLOUT, deadline);
        }
        return {};
    }

    std::expected<std::size_t, ReadFailure> read_some(std::span<std::uint8_t> out,
                                                      Clock::time_point deadline) override {
        for (;;) {
            std::size_t read = 0;
            const int result = SSL_read_ex(ssl_.get(), out.data(), out.size(), &read);
            if (result == 1)
                return read;
            const int error = SSL_get_error(ssl_.get(), result);
            // The peer ended the TLS session in order with close_notify. Other ends of the
            // connection fall to the branch below and carry an error text.
            if (error == SSL_ERROR_ZERO_RETURN)
                return std::unexpected(ReadFailure{ReadEnd::Closed});
            if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
                // errno is saved first, because collecting the OpenSSL error could overwrite it.
                const int saved = errno;
                const std::string detail = openssl_error();
                if (saved == ECONNRESET)
                    return std::unexpected(ReadFailure{ReadEnd::Reset, 0, detail});
                return std::unexpected(ReadFailure{ReadEnd::Closed, 0, detail});
            }
            if (Clock::now() >= deadline)
                return std::unexpected(ReadFailure{ReadEnd::Timeout});
            wait_ready(fd_, POLLIN, deadline);
        }
    }

  private:
    TlsClient() = default;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    int fd_ = -1;
};

// ---- QUIC ----------------------------------------------------------------------------------

class QuicClient;

// Owns its stream object but only refers to the client, whose pump it calls while waiting. Destroy
// the channel before the client.
class QuicStreamChannel final : public Channel {
  public:
    QuicStreamChannel(QuicClient& client, SSL* stream) : client_(client), stream_(stream) {}
    std::expected<void, ReadFailure> write(std::span<const std::uint8_t> bytes,
                                           Clock::time_point deadline) override;
    std::expected<std::size_t, ReadFailure> read_some(std::span<std::uint8_t> out,
                                                      Clock::time_point deadline) override;
    std::uint64_t id() const { return SSL_get_stream_id(stream_.get()); }
    SSL* ssl() const { return stream_.get(); }
    // Abandons the sending side of the stream with the given application code; data not yet
    // delivered may be lost. The result is ignored, so resetting a stream that can no longer be
    // reset goes unnoticed.
    void reset(std::uint64_t code) {
        const SSL_STREAM_RESET_ARGS args{code};
        [[maybe_unused]] const int ok = SSL_stream_reset(stream_.get(), &args, sizeof args);
    }

  private:
    QuicClient& client_;
    SslPtr stream_;
};

class QuicClient {
  public:
    static std::expected<std::unique_ptr<QuicClient>, std::string> connect(
        std::uint16_t port, const ClientTls& tls, Clock::time_point deadline = after(kPatience)) {
        auto ctx = client_context(OSSL_QUIC_client_method(), tls);
        if (!ctx)
            return std::unexpected(ctx.error());
        std::unique_ptr<QuicClient> client(new QuicClient());
        client->ctx_ = std::move(*ctx);
        client->fd_ = connected_socket(SOCK_DGRAM, port);
        client->ssl_.reset(SSL_new(client->ctx_.get()));
        SSL* ssl = client->ssl_.get();
        // BIO_NOCLOSE keeps the descriptor owned by the client, which closes it in its destructor.
        // Passing the same BIO for reading and writing hands over a single reference.
        BIO* bio = BIO_new_dgram(client->fd_, BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        BIO_ADDR* peer = BIO_ADDR_new();
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        BIO_ADDR_rawmake(peer, AF_INET, &loopback, sizeof loopback, htons(port));
        // QUIC needs the destination before its first packet. The call copies the address, so the
        // BIO_ADDR can be freed straight away.
        SSL_set1_initial_peer_addr(ssl, peer);
        BIO_ADDR_free(peer);
        set_server_name(ssl);
        SSL_set1_host(ssl, "localhost");
        // In blocking mode OpenSSL would wait inside its own calls, and the deadlines in these
        // loops would have no effect.
        SSL_set_blocking_mode(ssl, 0);
        // With no default stream, data moves only through streams made by open_stream or
        // accept_stream. The policy below keeps streams opened by the server queued for
        // accept_stream.
        SSL_set_default_stream_mode(ssl, SSL_DEFAULT_STREAM_MODE_NONE);
        SSL_set_incoming_stream_policy(ssl, SSL_INCOMING_STREAM_POLICY_ACCEPT, 0);
        for (;;) {
            const int result = SSL_connect(ssl);
            if (result == 1)
                return client;
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return std::unexpected("handshake failed: " + openssl_error());
            }
            if (Clock::now() >= deadline)
                return std::unexpected("handshake timed out");
            client->pump(deadline);
        }
    }
    ~QuicClient() {
        // The connection uses the socket through its BIO, so it is freed before the descriptor is
        // closed.
        ssl_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }

    SSL* ssl() const { return ssl_.get(); }

    // Opens a bidirectional stream. It returns null instead of waiting when no stream can be
    // created now, for example when the peer's stream limit is used up.
    std::unique_ptr<QuicStreamChannel> open_stream() {
        SSL* stream = SSL_new_stream(ssl_.get(), SSL_STREAM_FLAG_NO_BLOCK);
        if (stream == nullptr)
            return nullptr;
        SSL_set_mode(stream, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return std::make_unique<QuicStreamChannel>(*this, stream);
    }

    // Takes a stream that is already queued even if the deadline has passed, and returns null only
    // when none is there.
    std::unique_ptr<QuicStreamChannel> accept_stream(Clock::time_point deadline) {
        for (;;) {
            if (SSL* stream = SSL_accept_stream(ssl_.get(), SSL_ACCEPT_STREAM_NO_BLOCK)) {
                return std::make_unique<QuicStreamChannel>(*this, stream);
            }
            if (Clock::now() >= deadline)
                return nullptr;
            pump(deadline);
        }
    }

    // The close the connection ended with, once it has ended.
    std::optional<SSL_CONN_CLOSE_INFO> wait_closed(Clock::time_point deadline) {
        for (;;) {
            SSL_CONN_CLOSE_INFO info{};
            // This succeeds only once the connection is closing or closed; until then the loop
            // keeps handling packets. The reason pointer in the result belongs to the connection,
            // so read it before the client is destroyed.
            if (SSL_get_conn_close_info(ssl_.get(), &info, sizeof info) == 1)
                return info;
            if (Clock::now() >= deadline)
                return std::nullopt;
            pump(deadline);
        }
    }

    // Skips flushing unsent stream data. SSL_shutdown_ex returns 1 only when the shutdown has
    // completed, so it is repeated with pumping in between, for at most about 500 ms.
    void close(std::uint64_t code, const char* reason) {
        const SSL_SHUTDOWN_EX_ARGS args{code, reason};
        const auto deadline = after(std::chrono::milliseconds(500));
        while (SSL_shutdown_ex(ssl_.get(), SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH, &args, sizeof args) !=
                   1 &&
               Clock::now() < deadline) {
            pump(deadline);
        }
    }

    // One round of connection work: handle what is due, wait for a packet or a timer, then handle
    // again. Without these rounds a waiting caller would neither take in packets nor run
    // retransmission timers.
    void pump(Clock::time_point deadline) {
        SSL_handle_events(ssl_.get());
        timeval tv{};
        int infinite = 1;
        auto until = std::min(deadline, after(std::chrono::milliseconds(20)));
        // The wait ends at the earliest of the deadline, 20 ms and OpenSSL's next timer: a timer
        // due in 5 ms shortens it to 5 ms. When the infinite flag is set there is no timer to
        // respect.
        if (SSL_get_event_timeout(ssl_.get(), &tv, &infinite) == 1 && !infinite) {
            until = std::min(until, Clock::now() + std::chrono::seconds(tv.tv_sec) +
                                        std::chrono::microseconds(tv.tv_usec));
        }
        wait_ready(fd_, POLLIN, until);
        SSL_handle_events(ssl_.get());
    }

  private:
    QuicClient() = default;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    int fd_ = -1;
};

inline std::expected<void, ReadFailure> QuicStreamChannel::write(
    std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        std::size_t written = 0;
        const int result = SSL_write_ex(stream_.get(), bytes.data(), bytes.size(), &written);
        if (result == 1) {
            bytes = bytes.subspan(written);
            continue;
        }
        const int error = SSL_get_error(stream_.get(), result);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            return std::unexpected(ReadFailure{ReadEnd::Error, 0, openssl_error()});
        }
        // SSL_get_error also looks at the thread's error queue, so leftover entries could make a
        // later retry look like a fatal error.
        ERR_clear_error();
        if (Clock::now() >= deadline)
            return std::unexpected(ReadFailure{ReadEnd::Timeout});
        // Flow-control credit and acknowledgements arrive as packets, so room to write appears
        // only when the connection is pumped, not merely when the socket is writable.
        client_.pump(deadline);
    }
    return {};
}

inline std::expected<std::size_t, ReadFailure> QuicStreamChannel::read_some(
    std::span<std::uint8_t> out, Clock::time_point deadline) {
    for (;;) {
        std::size_t read = 0;
        const int result = SSL_read_ex(stream_.get(), out.data(), out.size(), &read);
        if (result == 1)
            return read;
        const int error = SSL_get_error(stream_.get(), result);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ) {
            // The SSL error alone does not tell how the stream ended, so its read state decides. A
            // reset by the peer carries a code; a finished stream and a closed connection both
            // count as Closed.
            switch (SSL_get_stream_read_state(stream_.get())) {
                case SSL_STREAM_STATE_RESET_REMOTE: {
                    // Stays 0 if the code cannot be obtained.
                    std::uint64_t code = 0;
                    [[maybe_unused]] const int known =
                        SSL_get_stream_read_error_code(stream_.get(), &code);
                    return std::unexpected(ReadFailure{ReadEnd::Reset, code});
                }
                case SSL_STREAM_STATE_FINISHED:
                case SSL_STREAM_STATE_CONN_CLOSED:
                    return std::unexpected(ReadFailure{ReadEnd::Closed});
                default:
                    return std::unexpected(ReadFailure{ReadEnd::Error});
            }
        }
        if (Clock::now() >= deadline)
            return std::unexpected(ReadFailure{ReadEnd::Timeout});
        client_.pump(deadline);
    }
}

}  // namespace quorvelin::testserver::wire
