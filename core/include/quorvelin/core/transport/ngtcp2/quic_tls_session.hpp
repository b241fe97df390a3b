#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/transport/ngtcp2/packet_protection.hpp"
#include "quorvelin/runtime/socket_address.hpp"

// The TLS half of a QUIC connection on ngtcp2, the same for a client and a server: OpenSSL's
// QUIC TLS callbacks on one side, ngtcp2's CRYPTO frames and key installs on the other.
namespace quorvelin::core::quic_crypto {

struct Ngtcp2ConnDeleter {
    void operator()(ngtcp2_conn* conn) const noexcept { ngtcp2_conn_del(conn); }
};
using Ngtcp2ConnPtr = std::unique_ptr<ngtcp2_conn, Ngtcp2ConnDeleter>;

// ngtcp2's clock: nanoseconds of the monotonic clock.
ngtcp2_tstamp ngtcp2_now() noexcept;

// Random bytes from OpenSSL; false (and OpenSSL's error queue cleared) when it has none.
bool random_bytes(std::uint8_t* into, std::size_t length);

// How many bytes of a stream's data a write took, and the datagram it wrote (0: none).
struct StreamWrite {
    std::size_t datagram_length = 0;
    std::size_t taken = 0;
};

// How one call of write_stream_vector went.
enum class StreamWriteState : std::uint8_t {
    Packet,   // a whole datagram (or nothing, when datagram_length is 0: congestion)
    More,     // the stream's data is in the datagram, which has room for more
    Blocked,  // flow control holds the stream back; other streams may fill the datagram
    Shut,     // the stream's sending part has ended (reset, or stopped by the peer)
};

struct StreamVectorWrite {
    StreamWriteState state = StreamWriteState::Packet;
    std::size_t datagram_length = 0;
    std::size_t taken = 0;  // bytes of the stream's data the datagram carries
    // The stream's frame is in the datagram: tells a FIN with no data that went from one
    // that did not.
    bool framed = false;
};

// A stream's data not yet handed to ngtcp2, as vectors into the pieces that hold it.
struct UnsentVectors {
    std::size_t used = 0;  // vectors filled
    std::uint64_t bytes = 0;
};

// Points `out` at the bytes of `pieces` (byte containers, held from stream offset `base`
// on) that lie past offset `sent`, as many pieces as `out` holds. The pieces must not move
// while ngtcp2 may read them: until the peer acknowledges them.
template <class Pieces>
UnsentVectors unsent_vectors(Pieces& pieces, std::uint64_t base, std::uint64_t sent,
                             std::span<ngtcp2_vec> out) {
    UnsentVectors gathered;
    std::uint64_t at = base;
    for (auto& piece : pieces) {
        if (gathered.used == out.size())
            break;
        const std::uint64_t end = at + piece.size();
        if (end > sent) {
            const std::uint64_t skip = sent > at ? sent - at : 0;
            out[gathered.used++] = {piece.data() + skip, piece.size() - skip};
            gathered.bytes += piece.size() - skip;
        }
        at = end;
    }
    return gathered;
}

// A connection class derives from this (privately) and hands ngtcp2 and OpenSSL a pointer
// to this base as their user data; its own ngtcp2 callbacks cast back through it.
class QuicTlsSession {
  public:
    QuicTlsSession(const QuicTlsSession&) = delete;
    QuicTlsSession& operator=(const QuicTlsSession&) = delete;

    bool handshake_completed() const;
    // The ALPN protocol the server selected; empty when none.
    std::vector<std::uint8_t> negotiated_alpn() const;
    // The key exchange group the handshake used; empty before.
    std::string negotiated_group() const;
    // Why the connection failed, once it has.
    const std::optional<std::string>& failure() const { return failure_; }
    std::size_t max_datagram_size() const;
    // The TLS alert this side sent, if one ended the handshake.
    std::optional<std::uint8_t> sent_alert() const { return alert_; }

    // One received datagram. A failure ends the connection: write_close() sends its close
    // when one is owed.
    std::expected<void, std::string> read_datagram(std::span<const std::uint8_t> datagram,
                                                   ngtcp2_tstamp now);
    // The next datagram to send into `out` (at least max_datagram_size() bytes); 0 when
    // nothing is due.
    std::expected<std::size_t, std::string> write_datagram(std::span<std::uint8_t> out,
                                                           ngtcp2_tstamp now);
    // Stream data, sent from `data` in place: ngtcp2 keeps pointing at it until the peer
    // acknowledges it, so it must stay until then.
    std::expected<StreamWrite, std::string> write_stream(std::span<std::uint8_t> out,
                                                         std::int64_t stream_id,
                                                         std::span<const std::uint8_t> data,
                                                         bool fin, ngtcp2_tstamp now);
    // write_stream for many streams: the stream's unsent data in `data` (in place, as
    // write_stream), `fin` when it ends the stream; `more` packs what other streams have
    // into the same datagram, until a call with `stream_id` -1 (or one that returns a whole
    // one) ends it. Connection failures are texts, as write_datagram's.
    std::expected<StreamVectorWrite, std::string> write_stream_vector(
        std::span<std::uint8_t> out, std::int64_t stream_id, std::span<const ngtcp2_vec> data,
        bool more, ngtcp2_tstamp now, bool fin = false);
    // The CONNECTION_CLOSE of a failed or closing connection: after a failure, the error
    // it ended with (a TLS alert as its transport error); otherwise `application_code`.
    // 0 bytes when none is owed (the peer closed, or a silent end).
    std::expected<std::size_t, std::string> write_close(std::span<std::uint8_t> out,
                                                        std::uint64_t application_code,
                                                        std::string_view reason, ngtcp2_tstamp now);
    // When handle_expiry is due next.
    ngtcp2_tstamp expiry() const;
    std::expected<void, std::string> handle_expiry(ngtcp2_tstamp now);
    // A new bidirectional stream; fails while the peer's limit allows none.
    std::expected<std::int64_t, std::string> open_bidi_stream();
    // Grants the peer credit for `length` bytes of `stream_id` the caller has consumed.
    void consumed(std::int64_t stream_id, std::size_t length);

  protected:
    enum class Side : std::uint8_t { Client, Server };
    explicit QuicTlsSession(Side side) : side_(side) {}
    // The SSL goes first (its last release of a record lands here), then the connection
    // (whose contexts' deleters need nothing else).
    ~QuicTlsSession();

    static QuicTlsSession& session_of(void* user_data) {
        return *static_cast<QuicTlsSession*>(user_data);
    }
    // ngtcp2's callbacks that both sides share: packet protection, key updates, CRYPTO
    // data, randomness and connection IDs.
    static ngtcp2_callbacks shared_callbacks();

    // Prepares the AES-128-GCM suite the Initial keys need; before the connection exists.
    std::expected<void, std::string> prepare_initial_suite();
    // Sets OpenSSL's QUIC TLS callbacks on `ssl_`, taken from `ssl`.
    std::expected<void, std::string> adopt_ssl(SslPtr ssl);
    // Hands OpenSSL this side's transport parameters, once `conn_` is set.
    std::expected<void, std::string> publish_transport_params();

    // Installs the Initial keys of `destination_connection_id` (the first, or a Retry's).
    int install_initial_keys(const ngtcp2_cid& destination_connection_id, bool for_version);
    // Runs OpenSSL's handshake (or its post-handshake reads) on what has arrived.
    int advance_tls();
    // Notes why the connection failed: the first reason stays.
    void fail(std::string text);
    // Whether the connection owes its peer a CONNECTION_CLOSE: not after the peer closed,
    // nor after an end that is silent by design (idle, handshake timeout).
    bool close_owed() const;
    // The close to send: after a failure, the error it ended with (a TLS alert as its
    // transport error); otherwise `application_code` and `reason`.
    ngtcp2_ccerr close_error(std::uint64_t application_code, std::string_view reason) const;
    static std::string closed_text(const ngtcp2_ccerr& error, bool local);
    // ngtcp2's settings of a connection made at `now` whose handshake it gives up after
    // `handshake_timeout`.
    static ngtcp2_settings connection_settings(ngtcp2_tstamp now,
                                               std::chrono::nanoseconds handshake_timeout);
    // The connection's path: the datagram socket's two ends.
    void set_path(const runtime::SocketAddress& local, const runtime::SocketAddress& remote);
    // Notes how ngtcp2's error `rv` ended the connection, and returns its failure.
    std::expected<void, std::string> ended(int rv);

    Ngtcp2ConnPtr conn_;
    SslPtr ssl_;
    std::uint64_t crypto_bytes_received_ = 0;
    std::optional<PacketCipherSuite> initial_suite_;
    int last_error_ = 0;  // ngtcp2's error the connection ended on
    std::optional<std::string> failure_;
    ngtcp2_path_storage path_{};
    ngtcp2_pkt_info write_info_{};  // one datagram's, across the calls that pack it

  private:
    static const OSSL_DISPATCH kTlsCallbacks[];

    // OpenSSL's side.
    static int crypto_send(SSL* ssl, const unsigned char* buf, std::size_t length,
                           std::size_t* consumed, void* arg);
    static int crypto_receive_record(SSL* ssl, const unsigned char** buf, std::size_t* length,
                                     void* arg);
    static int crypto_release_record(SSL* ssl, std::size_t length, void* arg);
    static int yield_secret(SSL* ssl, std::uint32_t protection_level, int direction,
                            const unsigned char* secret, std::size_t length, void* arg);
    static int got_transport_params(SSL* ssl, const unsigned char* params, std::size_t length,
                                    void* arg);
    static int alert(SSL* ssl, unsigned char code, void* arg);

    // ngtcp2's side.
    static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level,
                                std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                void* user_data);
    static int update_key_callback(ngtcp2_conn* conn, std::uint8_t* rx_secret,
                                   std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                                   std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                                   std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                                   const std::uint8_t* current_tx_secret, std::size_t length,
                                   void* user_data);

    // Derives and installs one direction's keys of a Handshake, 0-RTT or 1-RTT secret.
    bool install_secret(ngtcp2_encryption_level level, bool write,
                        std::span<const std::uint8_t> secret);
    std::string handshake_failure_text();

    Side side_;
    std::optional<PacketCipherSuite> suite_;  // the negotiated one, from the first secret on
    ngtcp2_encryption_level tx_level_ = NGTCP2_ENCRYPTION_LEVEL_INITIAL;
    // CRYPTO data OpenSSL has not released: one record per recv_crypto_data, handed out
    // whole; a deque, so a record OpenSSL holds never moves.
    std::deque<std::vector<std::uint8_t>> crypto_records_;
    std::size_t records_handed_ = 0;
    // Everything OpenSSL has not released, bounded: a peer cannot make us hold more
    // handshake data than any real handshake needs.
    std::size_t records_bytes_ = 0;
    std::vector<std::uint8_t> local_transport_params_;  // OpenSSL reads them in place
    std::optional<std::uint8_t> alert_;                 // the last alert OpenSSL sent
};

}  // namespace quorvelin::core::quic_crypto
