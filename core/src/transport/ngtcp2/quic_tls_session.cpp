/*
 * Runs a TLS 1.3 handshake in OpenSSL for an ngtcp2 connection and moves datagrams and stream data
 * in and out of that connection. Received CRYPTO bytes are queued by recv_crypto_data, which runs
 * advance_tls; OpenSSL then calls back to take the queued records, submit its own handshake bytes
 * and yield secrets, from which packet keys are built and installed in ngtcp2. ssl_ and conn_ are
 * tied together through the session's own address, so both must exist before the handshake is
 * driven. The first failure text is kept in failure_, and from then on reading, writing and expiry
 * handling return it without entering ngtcp2.
 */
#include "quorvelin/core/transport/ngtcp2/quic_tls_session.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <format>
#include <utility>

namespace quorvelin::core::quic_crypto {

namespace {

// More unreleased handshake data than any handshake of ours needs (a certificate chain
// and a hybrid key share are a few KiB).
constexpr std::size_t kMaxCryptoBytes = 64 * 1024;

// Translates the level OpenSSL names for a secret into ngtcp2's. An empty result makes
// yield_secret end the handshake.
std::optional<ngtcp2_encryption_level> level_of(std::uint32_t protection_level) {
    switch (protection_level) {
        case OSSL_RECORD_PROTECTION_LEVEL_EARLY:
            return NGTCP2_ENCRYPTION_LEVEL_0RTT;
        case OSSL_RECORD_PROTECTION_LEVEL_HANDSHAKE:
            return NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE;
        case OSSL_RECORD_PROTECTION_LEVEL_APPLICATION:
            return NGTCP2_ENCRYPTION_LEVEL_1RTT;
        default:
            return std::nullopt;  // Initial secrets come from the connection ID, not TLS
    }
}

// Keys ngtcp2 has not taken yet; on a successful install ngtcp2 owns them, and its delete
// callbacks free them.
struct KeyViews {
    // These are views of contexts the DirectionKeys still owns. If an install fails, hand_over is
    // not reached and the contexts are freed together with the DirectionKeys.
    ngtcp2_crypto_aead_ctx aead;
    ngtcp2_crypto_cipher_ctx hp;
    explicit KeyViews(DirectionKeys& keys)
        : aead(ngtcp2_view(*keys.aead)), hp(ngtcp2_view(*keys.hp)) {}
};

// Call this only after an install returned 0. It gives up ownership without freeing: left out, the
// contexts would be freed twice, here and by ngtcp2's delete callbacks; called after a failed
// install, they would leak.
void hand_over(DirectionKeys& keys) {
    static_cast<void>(keys.aead.release());
    static_cast<void>(keys.hp.release());
}

void random_callback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* /*ctx*/) {
    // ngtcp2 takes these for what needs no secrecy (packet number skips and the like); it
    // cannot be told of a failure, so zeros stand in.
    if (!random_bytes(dest, length))
        std::fill_n(dest, length, std::uint8_t{0});
}

// ngtcp2 chooses the ID length and supplies both buffers. Unlike random_callback, a lack of random
// bytes is reported and no zeros are used, because a stateless reset token must be unpredictable.
int new_connection_id_callback(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t length, void* /*user_data*/) {
    cid->datalen = length;
    if (!random_bytes(cid->data, length) || !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// A peer's echo proves that it received the challenge only if the data could not be guessed, so a
// failure is returned to ngtcp2 here too.
int path_challenge_callback(ngtcp2_conn* /*conn*/, std::uint8_t* data, void* /*user_data*/) {
    return random_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

}  // namespace

// Nanoseconds on the monotonic clock, so that setting the wall clock cannot fire or delay ngtcp2's
// timers: 2 s and 5 ns give 2,000,000,005. The `now` arguments of a session must all come from
// this one clock, since ngtcp2 compares them with each other.
ngtcp2_tstamp ngtcp2_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ngtcp2_tstamp>(now.tv_sec) * NGTCP2_SECONDS +
           static_cast<ngtcp2_tstamp>(now.tv_nsec);
}

// RAND_bytes takes its count as an int, so length must fit in one. On false, the contents of the
// buffer must not be used.
bool random_bytes(std::uint8_t* into, std::size_t length) {
    if (RAND_bytes(into, static_cast<int>(length)) == 1)
        return true;
    // SSL_get_error looks at the thread's error queue, so an entry left behind here could make a
    // later TLS call look like a failure.
    clear_openssl_errors();
    return false;
}

// OSSL_DISPATCH carries every function as void(*)(void); OpenSSL casts each back by its id.
#define QUORVELIN_DISPATCH(id, function)           \
    OSSL_DISPATCH {                                \
        id, reinterpret_cast<void (*)()>(function) \
    }  // NOLINT

// adopt_ssl registers this table with the session as the argument of each callback. OpenSSL finds
// functions by id and stops at OSSL_DISPATCH_END, so the order of the entries does not matter but
// the end marker does. The casts hide signature mistakes from the compiler: each function must
// match exactly what its id prescribes.
const OSSL_DISPATCH QuicTlsSession::kTlsCallbacks[] = {
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND, &QuicTlsSession::crypto_send),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_RECV_RCD,
                       &QuicTlsSession::crypto_receive_record),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_RELEASE_RCD,
                       &QuicTlsSession::crypto_release_record),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_YIELD_SECRET, &QuicTlsSession::yield_secret),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS,
                       &QuicTlsSession::got_transport_params),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_ALERT, &QuicTlsSession::alert),
    OSSL_DISPATCH_END,
};

#undef QUORVELIN_DISPATCH

// Holds the entries that do not depend on the side. The rest stay null through the value
// initialisation, and a role adds its own on top, as the client does with client_initial and the
// stream callbacks.
ngtcp2_callbacks QuicTlsSession::shared_callbacks() {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_crypto_data = &QuicTlsSession::recv_crypto_data;
    callbacks.encrypt = &encrypt_callback;
    callbacks.decrypt = &decrypt_callback;
    callbacks.hp_mask = &hp_mask_callback;
    callbacks.rand = &random_callback;
    callbacks.get_new_connection_id = &new_connection_id_callback;
    callbacks.update_key = &QuicTlsSession::update_key_callback;
    callbacks.delete_crypto_aead_ctx = &delete_aead_ctx_callback;
    callbacks.delete_crypto_cipher_ctx = &delete_cipher_ctx_callback;
    callbacks.get_path_challenge_data = &path_challenge_callback;
    return callbacks;
}

// The SSL goes first because its callbacks reach into conn_: in this order no TLS object is ever
// left pointing at a session whose connection is gone. Spelling it out keeps the order independent
// of how the members are declared.
QuicTlsSession::~QuicTlsSession() {
    ssl_.reset();
    conn_.reset();
}

// QUIC protects Initial packets with AES-128-GCM whatever suite TLS negotiates later, so this
// suite is kept apart from suite_. It must succeed before install_initial_keys runs, which
// dereferences initial_suite_ without a check.
std::expected<void, std::string> QuicTlsSession::prepare_initial_suite() {
    auto initial = PacketCipherSuite::fetch(CipherSuite::Aes128Gcm);
    if (!initial)
        return std::unexpected(std::move(initial.error()));
    initial_suite_.emplace(std::move(*initial));
    return {};
}

// Takes ownership even when registration fails. OpenSSL keeps `this` as the callback argument, so
// the session must stay at the same address for as long as the SSL lives.
std::expected<void, std::string> QuicTlsSession::adopt_ssl(SslPtr ssl) {
    ssl_ = std::move(ssl);
    if (SSL_set_quic_tls_cbs(ssl_.get(), kTlsCallbacks, this) != 1)
        return std::unexpected(take_openssl_error("SSL_set_quic_tls_cbs"));
    return {};
}

// Needs both conn_ and ssl_. The client calls it right after creating its connection, the server
// from yield_secret.
std::expected<void, std::string> QuicTlsSession::publish_transport_params() {
    // The encoding goes into a member and not a local because OpenSSL keeps the pointer without
    // copying the bytes, so they must outlive this call. The 256 bytes are room to encode into,
    // cut down below to the length actually written; an encoding that does not fit comes back as a
    // negative result.
    local_transport_params_.resize(256);
    const ngtcp2_ssize encoded = ngtcp2_conn_encode_local_transport_params(
        conn_.get(), local_transport_params_.data(), local_transport_params_.size());
    if (encoded < 0)
        return std::unexpected(
            std::format("encoding the transport parameters: {}", ngtcp2_strerror(encoded)));
    local_transport_params_.resize(static_cast<std::size_t>(encoded));
    if (SSL_set_quic_tls_transport_params(ssl_.get(), local_transport_params_.data(),
                                          local_transport_params_.size()) != 1)
        return std::unexpected(take_openssl_error("SSL_set_quic_tls_transport_params"));
    return {};
}

// ngtcp2 learns this from advance_tls, which in turn uses the answer to choose between continuing
// the handshake and only reading post-handshake messages.
bool QuicTlsSession::handshake_completed() const {
    return ngtcp2_conn_get_handshake_completed(conn_.get()) != 0;
}

// Empty when no protocol was selected. The bytes are copied because OpenSSL's pointer refers to
// memory of the SSL.
std::vector<std::uint8_t> QuicTlsSession::negotiated_alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    if (data == nullptr)
        return {};
    return {data, data + length};
}

std::string QuicTlsSession::negotiated_group() const {
    const char* name = SSL_get0_group_name(ssl_.get());
    return name == nullptr ? std::string() : std::string(name);
}

std::size_t QuicTlsSession::max_datagram_size() const {
    return ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
}

// The first text wins, since later ones tend to be consequences: when TLS fails inside a callback,
// ended() still runs with ngtcp2's error, but its general wording does not replace the certificate
// or alert detail recorded earlier.
void QuicTlsSession::fail(std::string text) {
    if (!failure_)
        failure_ = std::move(text);
}

// After these three errors nothing is sent: when draining, the peer has closed already, and a
// timed-out connection is dropped silently. With last_error_ still 0, meaning an ordinary close by
// the caller, the answer is true.
bool QuicTlsSession::close_owed() const {
    return last_error_ != NGTCP2_ERR_DRAINING && last_error_ != NGTCP2_ERR_IDLE_CLOSE &&
           last_error_ != NGTCP2_ERR_HANDSHAKE_TIMEOUT;
}

// Picks the most specific cause: a TLS alert, then ngtcp2's own error, and the caller's code and
// reason only if nothing went wrong. The result points at the bytes of `reason` without copying
// them, so they must stay alive until the close is written.
ngtcp2_ccerr QuicTlsSession::close_error(std::uint64_t application_code,
                                         std::string_view reason) const {
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    if (last_error_ == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_.get()) != 0)
        ngtcp2_ccerr_set_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
    else if (last_error_ != 0)
        ngtcp2_ccerr_set_liberr(&error, last_error_, nullptr, 0);
    else
        ngtcp2_ccerr_set_application_error(&error, application_code,
                                           reinterpret_cast<const std::uint8_t*>(reason.data()),
                                           reason.size());
    return error;
}

// Code 7 with reason "bye" from the peer's application gives "connection closed by peer with
// application error code 7: bye". With an empty reason the colon is dropped as well.
std::string QuicTlsSession::closed_text(const ngtcp2_ccerr& error, bool local) {
    const std::string_view reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    return std::format("connection closed {} with {} error code {}{}{}",
                       local ? "locally" : "by peer",
                       error.type == NGTCP2_CCERR_TYPE_APPLICATION ? "application" : "transport",
                       error.error_code, reason.empty() ? "" : ": ", reason);
}

// The verify result is X509_V_OK also when no certificate was presented, so the suffix appears
// only after a verification that really failed.
std::string QuicTlsSession::handshake_failure_text() {
    std::string text = take_openssl_error("QUIC handshake failed");
    // A refused server certificate shows only as the alert this side sent: say why.
    if (const long verified = SSL_get_verify_result(ssl_.get()); verified != X509_V_OK)
        text += std::format(" (certificate verify failed: {})",
                            X509_verify_cert_error_string(verified));
    return text;
}

// Lets OpenSSL work through whatever records are queued. It returns 0 both for progress and for
// waiting on more data, otherwise an ngtcp2 error after recording the text with fail().
// recv_crypto_data calls it for each delivery, and the client once more at the start to produce
// its ClientHello.
int QuicTlsSession::advance_tls() {
    SSL* ssl = ssl_.get();
    // SSL_get_error below consults the error queue, so it has to be empty before the TLS calls.
    clear_openssl_errors();
    if (!handshake_completed()) {
        const int result = SSL_do_handshake(ssl);
        if (result <= 0) {
            const int error = SSL_get_error(ssl, result);
            // A server's ClientHello callback may hold the handshake for its caller.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                error == SSL_ERROR_WANT_CLIENT_HELLO_CB)
                return 0;
            fail(handshake_failure_text());
            // crypto_send and got_transport_params leave the exact ngtcp2 error on the connection
            // before they fail. It is preferred here, so that bad transport parameters, say, are
            // not reported as a plain TLS failure.
            const int tls_error = ngtcp2_conn_get_tls_error(conn_.get());
            return tls_error != 0 ? tls_error : NGTCP2_ERR_CRYPTO;
        }
        // Reached once per connection, because handshake_completed() is true from here on. Control
        // then falls through to the read, which takes any post-handshake messages already queued.
        ngtcp2_conn_tls_handshake_completed(conn_.get());
    }
    // After the handshake, CRYPTO data are post-handshake messages: a read takes them.
    std::uint8_t unused = 0;
    // The zero-length read is there for its side effect: it makes OpenSSL process messages such as
    // session tickets. Application data never travel this way in QUIC, so finding nothing to read
    // is the normal outcome.
    std::size_t read = 0;
    if (const int result = SSL_read_ex(ssl, &unused, 0, &read); result != 1) {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return 0;
        fail(take_openssl_error("TLS after the QUIC handshake failed"));
        return NGTCP2_ERR_CRYPTO;
    }
    return 0;
}

// Both sides derive the Initial keys from the same connection ID, so no handshake has to precede
// this. for_version selects ngtcp2's separate slot for keys of a negotiated version; otherwise the
// ordinary Initial keys are set, or replaced after a Retry.
int QuicTlsSession::install_initial_keys(const ngtcp2_cid& destination_connection_id,
                                         bool for_version) {
    const std::span dcid(destination_connection_id.data, destination_connection_id.datalen);
    auto keys = side_ == Side::Client ? make_client_initial_keys(*initial_suite_, dcid)
                                      : make_server_initial_keys(*initial_suite_, dcid);
    if (!keys) {
        fail(std::move(keys.error()));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    KeyViews open(keys->open);
    KeyViews seal(keys->seal);
    ngtcp2_conn* conn = conn_.get();
    int rv = 0;
    if (for_version) {
        rv = ngtcp2_conn_install_vneg_initial_key(conn, NGTCP2_PROTO_VER_V1, &open.aead,
                                                  keys->open.iv.data(), &open.hp, &seal.aead,
                                                  keys->seal.iv.data(), &seal.hp, kPacketIvLength);
    } else {
        // The context tells ngtcp2 which AEAD and header protection the keys belong to, so it is
        // set ahead of them. ngtcp2 copies the struct, which is why a local is enough.
        const ngtcp2_crypto_ctx context = initial_suite_->crypto_ctx();
        ngtcp2_conn_set_initial_crypto_ctx(conn, &context);
        rv = ngtcp2_conn_install_initial_key(conn, &open.aead, keys->open.iv.data(), &open.hp,
                                             &seal.aead, keys->seal.iv.data(), &seal.hp,
                                             kPacketIvLength);
    }
    // On this path ngtcp2 has taken nothing, and `keys` frees the contexts on return. Ownership
    // passes only below, after both directions were accepted by the one call.
    if (rv != 0) {
        fail(std::format("installing the Initial keys: {}", ngtcp2_strerror(rv)));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    hand_over(keys->open);
    hand_over(keys->seal);
    return 0;
}

// Turns one TLS secret into packet keys for one direction of one level. It returns false after
// recording the reason, and yield_secret then ends the handshake.
bool QuicTlsSession::install_secret(ngtcp2_encryption_level level, bool write,
                                    std::span<const std::uint8_t> secret) {
    ngtcp2_conn* conn = conn_.get();
    // Built by the first secret to arrive and reused for every later level and direction. ngtcp2
    // must know the suite's context before any key made with it is installed. A missing cipher is
    // treated like one that QUIC cannot use.
    if (!suite_) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        const auto suite = cipher == nullptr
                               ? std::nullopt
                               : cipher_suite_from_tls(SSL_CIPHER_get_protocol_id(cipher));
        if (!suite) {
            fail("QUIC handshake failed: the negotiated cipher suite cannot protect QUIC packets");
            return false;
        }
        auto fetched = PacketCipherSuite::fetch(*suite);
        if (!fetched) {
            fail(std::move(fetched.error()));
            return false;
        }
        suite_.emplace(std::move(*fetched));
        const ngtcp2_crypto_ctx context = suite_->crypto_ctx();
        ngtcp2_conn_set_crypto_ctx(conn, &context);
        ngtcp2_conn_set_0rtt_crypto_ctx(conn, &context);
    }
    // Write secrets seal outgoing packets, read secrets open incoming ones.
    auto keys =
        make_direction_keys(*suite_, secret, write ? AeadDirection::Seal : AeadDirection::Open);
    if (!keys) {
        fail(std::move(keys.error()));
        return false;
    }
    KeyViews views(*keys);
    const std::uint8_t* iv = keys->iv.data();
    // Preset to an error so that the Initial case, which installs nothing, ends in the failure
    // branch below.
    int rv = NGTCP2_ERR_CALLBACK_FAILURE;
    switch (level) {
        case NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE:
            rv = write ? ngtcp2_conn_install_tx_handshake_key(conn, &views.aead, iv,
                                                              kPacketIvLength, &views.hp)
                       : ngtcp2_conn_install_rx_handshake_key(conn, &views.aead, iv,
                                                              kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_1RTT:
            // Unlike the handshake keys, these go in with their secret: ngtcp2 keeps it and passes
            // it back to update_key_callback as the base of the next generation.
            rv = write ? ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &views.aead,
                                                    iv, kPacketIvLength, &views.hp)
                       : ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &views.aead,
                                                    iv, kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_0RTT:
            // Early data only ever goes from client to server.
            if (write != (side_ == Side::Client))
                return true;
            // Reached with the client's write secret or the server's read secret. For the opposite
            // pairing the return above succeeds without installing, and `keys` frees its contexts
            // because hand_over was not called.
            rv = ngtcp2_conn_install_0rtt_key(conn, &views.aead, iv, kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_INITIAL:
            break;
    }
    if (rv != 0) {
        fail(std::format("installing packet keys: {}", ngtcp2_strerror(rv)));
        return false;
    }
    hand_over(*keys);
    return true;
}

// OpenSSL's callbacks. `arg` is the session; a failure (0) ends the handshake.

int QuicTlsSession::crypto_send(SSL* /*ssl*/, const unsigned char* buf, std::size_t length,
                                std::size_t* consumed, void* arg) {
    // OpenSSL does not say at which level the bytes belong, so they go out at tx_level_, which
    // yield_secret moves forward with each write secret.
    QuicTlsSession& self = session_of(arg);
    // ngtcp2 copies the bytes.
    if (const int rv =
            ngtcp2_conn_submit_crypto_data(self.conn_.get(), self.tx_level_, buf, length);
        rv != 0) {
        // Stored on the connection so that advance_tls can return this very error once
        // SSL_do_handshake reports the failure.
        ngtcp2_conn_set_tls_error(self.conn_.get(), rv);
        self.fail(std::format("sending handshake data: {}", ngtcp2_strerror(rv)));
        return 0;
    }
    *consumed = length;
    // The whole buffer was accepted, so OpenSSL has no remainder to offer again.
    return 1;
}

int QuicTlsSession::crypto_receive_record(SSL* /*ssl*/, const unsigned char** buf,
                                          std::size_t* length, void* arg) {
    // Lends the front record to OpenSSL without removing it; the bytes must stay put until
    // crypto_release_record. Success with a length of 0 means that nothing is available, which
    // surfaces in advance_tls as SSL_ERROR_WANT_READ.
    QuicTlsSession& self = session_of(arg);
    // OpenSSL holds one record at a time, released before it asks for the next.
    if (self.records_handed_ > 0 || self.crypto_records_.empty()) {
        *buf = nullptr;
        *length = 0;
        return 1;
    }
    *buf = self.crypto_records_.front().data();
    *length = self.crypto_records_.front().size();
    self.records_handed_ = 1;
    return 1;
}

int QuicTlsSession::crypto_release_record(SSL* /*ssl*/, std::size_t /*length*/, void* arg) {
    QuicTlsSession& self = session_of(arg);
    // Drops the front record as a whole, whatever length is passed, and only if one was handed
    // out. Subtracting its size makes room again under kMaxCryptoBytes, and clearing
    // records_handed_ lets the next record be lent.
    if (self.records_handed_ > 0 && !self.crypto_records_.empty()) {
        self.records_bytes_ -= self.crypto_records_.front().size();
        self.crypto_records_.pop_front();
        self.records_handed_ = 0;
    }
    return 1;
}

int QuicTlsSession::yield_secret(SSL* /*ssl*/, std::uint32_t protection_level, int direction,
                                 const unsigned char* secret, std::size_t length, void* arg) {
    // The order matters: the keys are installed first, and only then does tx_level_ move, so that
    // crypto_send does not submit data at a level whose keys were refused.
    QuicTlsSession& self = session_of(arg);
    const auto level = level_of(protection_level);
    if (!level) {
        self.fail("QUIC handshake failed: a secret of no QUIC encryption level");
        return 0;
    }
    // OpenSSL passes 1 for a write secret and 0 for a read secret.
    const bool write = direction == 1;
    if (!self.install_secret(*level, write, std::span(secret, length)))
        return 0;
    if (write)
        self.tx_level_ = *level;
    // A server's parameters go out in its EncryptedExtensions, after its Handshake keys;
    // only then does ngtcp2 have the client's version information they must answer.
    if (write && self.side_ == Side::Server && *level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE) {
        if (auto published = self.publish_transport_params(); !published) {
            self.fail(std::move(published.error()));
            return 0;
        }
    }
    return 1;
}

int QuicTlsSession::got_transport_params(SSL* /*ssl*/, const unsigned char* params,
                                         std::size_t length, void* arg) {
    // ngtcp2 has to accept the peer's parameters as well as decode them. Its error is left on the
    // connection for advance_tls, and the text names the peer's role, the opposite of side_.
    QuicTlsSession& self = session_of(arg);
    if (const int rv =
            ngtcp2_conn_decode_and_set_remote_transport_params(self.conn_.get(), params, length);
        rv != 0) {
        ngtcp2_conn_set_tls_error(self.conn_.get(), rv);
        self.fail(std::format("QUIC handshake failed: the {}'s transport parameters: {}",
                              self.side_ == Side::Client ? "server" : "client",
                              ngtcp2_strerror(rv)));
        return 0;
    }
    return 1;
}

int QuicTlsSession::alert(SSL* /*ssl*/, unsigned char code, void* arg) {
    // Only records the alert, for close_error to put into the CONNECTION_CLOSE. It returns 1
    // because the failure itself is reported by the TLS call that raised the alert.
    QuicTlsSession& self = session_of(arg);
    self.alert_ = code;
    ngtcp2_conn_set_tls_alert(self.conn_.get(), code);
    return 1;
}

// ngtcp2's callbacks. `user_data` is the session.

int QuicTlsSession::recv_crypto_data(ngtcp2_conn* /*conn*/, ngtcp2_encryption_level /*level*/,
                                     std::uint64_t /*offset*/, const std::uint8_t* data,
                                     std::size_t length, void* user_data) {
    QuicTlsSession& self = session_of(user_data);
    // ngtcp2 hands each level's data in order, and a level's keys are installed before
    // its packets are read: what arrives is always at OpenSSL's read level.
    if (length > 0) {
        // The limit applies to bytes queued and not yet released, not to the handshake as a whole:
        // with 60,000 bytes waiting, another 5,536 reach exactly 65,536 and pass, while 5,537 are
        // refused.
        if (self.records_bytes_ + length > kMaxCryptoBytes) {
            self.fail("QUIC handshake failed: the peer sent more handshake data than it may");
            return NGTCP2_ERR_PROTO;
        }
        // Copied because ngtcp2's buffer is valid only during this callback, while OpenSSL may
        // take the record later.
        self.crypto_records_.emplace_back(data, data + length);
        self.records_bytes_ += length;
        // A running total: releasing a record lowers records_bytes_ but not this count.
        self.crypto_bytes_received_ += length;
    }
    return self.advance_tls();
}

int QuicTlsSession::update_key_callback(ngtcp2_conn* /*conn*/, std::uint8_t* rx_secret,
                                        std::uint8_t* tx_secret,
                                        ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                                        ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                                        const std::uint8_t* current_rx_secret,
                                        const std::uint8_t* current_tx_secret, std::size_t length,
                                        void* user_data) {
    // ngtcp2 supplies the current secrets and the buffers for the next ones; the new keys come
    // from the suite the handshake settled on.
    QuicTlsSession& self = session_of(user_data);
    // No secret has been installed yet, so there is nothing to derive new keys from.
    if (!self.suite_)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return update_key(*self.suite_, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                      current_rx_secret, current_tx_secret, length);
}

// The common exit for errors that end the connection. It keeps rv for close_owed and close_error,
// and returns failure_, which may hold an earlier and more precise text than the one chosen here.
// fail() guarantees that failure_ is set before the dereference.
std::expected<void, std::string> QuicTlsSession::ended(int rv) {
    last_error_ = rv;
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            fail(closed_text(*ngtcp2_conn_get_ccerr(conn_.get()), false));
            break;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            fail("QUIC handshake timed out");
            break;
        case NGTCP2_ERR_IDLE_CLOSE:
            fail("connection ended by its idle timeout");
            break;
        default:
            fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(rv)));
            break;
    }
    return std::unexpected(*failure_);
}

// Most callbacks for received data run inside this call, so TLS progress, new keys and stream data
// have been dealt with when it returns. Any nonzero result from ngtcp2 is treated as the end of
// the connection.
std::expected<void, std::string> QuicTlsSession::read_datagram(
    std::span<const std::uint8_t> datagram, ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_.path, &info, datagram.data(),
                                        datagram.size(), now);
    if (rv == 0)
        return {};
    return ended(rv);
}

// Produces at most one packet's worth of output per call. A result of 0 is no error: there is
// nothing to send, or sending is not allowed right now.
std::expected<std::size_t, std::string> QuicTlsSession::write_datagram(std::span<std::uint8_t> out,
                                                                       ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_pkt(conn_.get(), &path_.path, &info, out.data(), out.size(), now);
    if (written >= 0)
        return static_cast<std::size_t>(written);
    return std::unexpected(ended(static_cast<int>(written)).error());
}

std::expected<StreamWrite, std::string> QuicTlsSession::write_stream(
    std::span<std::uint8_t> out, std::int64_t stream_id, std::span<const std::uint8_t> data,
    bool fin, ngtcp2_tstamp now) {
    // The data behind `data` must stay unchanged until the peer acknowledges them, because ngtcp2
    // keeps pointers for retransmission.
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    // ngtcp2 only reads through the vector, and keeps it until acknowledged.
    ngtcp2_vec vector{const_cast<std::uint8_t*>(data.data()), data.size()};  // NOLINT
    // ngtcp2 leaves -1 here when the packet carries no stream frame, for instance only
    // acknowledgements; the caller then sees 0 bytes taken and offers the same data again.
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &path_.path, &info, out.data(), out.size(), &taken,
        fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, stream_id, &vector, 1, now);
    if (written >= 0)
        return StreamWrite{static_cast<std::size_t>(written),
                           taken < 0 ? 0 : static_cast<std::size_t>(taken)};
    // A stream blocked by flow control gives an empty result. A stream that is shut or unknown is
    // an error of that stream alone: ended() is not called, so the connection goes on.
    switch (written) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            return StreamWrite{};
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            return std::unexpected(std::format("stream {}: {}", stream_id,
                                               ngtcp2_strerror(static_cast<int>(written))));
        default:
            return std::unexpected(ended(static_cast<int>(written)).error());
    }
}

std::expected<StreamVectorWrite, std::string> QuicTlsSession::write_stream_vector(
    std::span<std::uint8_t> out, std::int64_t stream_id, std::span<const ngtcp2_vec> data,
    bool more, ngtcp2_tstamp now, bool fin) {
    if (failure_)
        return std::unexpected(*failure_);
    // write_info_ is a member because a packet left open by the MORE flag is continued by further
    // calls, and ngtcp2 requires the same path, packet info, buffer and time in each of them.
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &path_.path, &write_info_, out.data(), out.size(), &taken,
        (more ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0U) | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0U),
        stream_id, data.data(), data.size(), now);
    // The flag returned beside this count separates two cases that both carry 0 bytes: a taken of
    // 0 means a stream frame went in, such as a bare FIN, and -1 means there was none.
    const std::size_t carried = taken < 0 ? 0 : static_cast<std::size_t>(taken);
    if (written >= 0)
        return StreamVectorWrite{StreamWriteState::Packet, static_cast<std::size_t>(written),
                                 carried, taken >= 0};
    switch (written) {
        // The data are in the packet, but it is still being built in `out`: nothing may be sent
        // yet, and the next write must continue with the same buffer.
        case NGTCP2_ERR_WRITE_MORE:
            return StreamVectorWrite{StreamWriteState::More, 0, carried, true};
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            return StreamVectorWrite{StreamWriteState::Blocked, 0, 0};
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            return StreamVectorWrite{StreamWriteState::Shut, 0, 0};
        default:
            return std::unexpected(ended(static_cast<int>(written)).error());
    }
}

std::expected<std::size_t, std::string> QuicTlsSession::write_close(std::span<std::uint8_t> out,
                                                                    std::uint64_t application_code,
                                                                    std::string_view reason,
                                                                    ngtcp2_tstamp now) {
    // Returning 0 tells the caller that there is no datagram to send.
    if (!close_owed())
        return 0;
    const ngtcp2_ccerr error = close_error(application_code, reason);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_.get(), &path_.path, &info, out.data(), out.size(), &error, now);
    if (written < 0)
        return std::unexpected(
            std::format("writing the close: {}", ngtcp2_strerror(static_cast<int>(written))));
    // Marks the session as finished, so that later reads and writes return this text. A failure
    // that led to the close keeps its own text, and a close that could not be written is returned
    // without being recorded.
    if (!failure_)
        fail(closed_text(error, true));
    return static_cast<std::size_t>(written);
}

// An absolute time on the clock of ngtcp2_now, and the largest 64-bit value when no timer is set.
// Reading and writing packets can change it, so ask again afterwards.
ngtcp2_tstamp QuicTlsSession::expiry() const {
    return ngtcp2_conn_get_expiry(conn_.get());
}

// Call this once expiry() has passed, then write: a loss timer only marks what must be sent, and
// the packets come from the next write. Idle and handshake timeouts surface here through ended().
std::expected<void, std::string> QuicTlsSession::handle_expiry(ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    if (const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now); rv != 0)
        return ended(rv);
    return {};
}

// Failing is not fatal to the connection: it commonly means that the peer's stream limit is
// reached, and a later attempt may succeed.
std::expected<std::int64_t, std::string> QuicTlsSession::open_bidi_stream() {
    std::int64_t id = -1;
    if (const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr); rv != 0)
        return std::unexpected(std::format("opening a stream: {}", ngtcp2_strerror(rv)));
    return id;
}

// Gives flow control credit back at both levels: after 1,000 bytes are consumed, the stream's
// limit and the connection's each rise by 1,000. Without the first this stream would stall,
// without the second all streams together.
void QuicTlsSession::consumed(std::int64_t stream_id, std::size_t length) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, length);
    ngtcp2_conn_extend_max_offset(conn_.get(), length);
}

// initial_ts must come from the same clock as each later `now`. ngtcp2 durations are nanoseconds,
// so the count is passed on unconverted.
ngtcp2_settings QuicTlsSession::connection_settings(ngtcp2_tstamp now,
                                                    std::chrono::nanoseconds handshake_timeout) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake_timeout.count());
    return settings;
}

// Copies both addresses into path_, which the connection is created with and which each read and
// write passes to ngtcp2. It therefore has to run before the connection is created.
void QuicTlsSession::set_path(const runtime::SocketAddress& local,
                              const runtime::SocketAddress& remote) {
    ngtcp2_path_storage_init(&path_, local.native(), local.native_length(), remote.native(),
                             remote.native_length(), nullptr);
}

}  // namespace quorvelin::core::quic_crypto
