// Datagrams a peer sends after the handshake, to our server connection or to our client
// connection. Each input first completes a handshake in memory between the two (cipher suite
// chosen by the input), then delivers its datagrams: raw bytes, which mostly stop at the
// header or at the AEAD; frames sealed under the sender's real 1-RTT keys of either key
// phase, which reach ngtcp2's frame parser and our callbacks; and steps of the clock. What
// each side writes in answer goes to the other. Nothing crashes, leaks or grows without
// bound; a connection that fails says why, and stays failed.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"
#include "quorvelin/core/transport/ngtcp2/tls_server_connection.hpp"

using namespace quorvelin::core;
using namespace quorvelin::core::quic_crypto;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kServerIdLength = 16;
constexpr std::size_t kMaxSteps = 64;
// Bounds a raw datagram. Sealed frames get 64 bytes less, 1436 at most, which leaves room for the
// first byte, the connection ID, the packet number and the tag.
constexpr std::size_t kMaxDatagram = 1500;

// The traffic secrets of the handshake under way, as the server's key log reports them.
struct TrafficSecrets {
    // Named by sender: the client's secret protects what the client sends, so it is the one that
    // seals packets to the server.
    Bytes client;
    Bytes server;
};
// Lets the key log callback reach the Pair under construction. It points at a local of that
// constructor, so it must be null again before the constructor returns; while it is null, key_log
// drops its lines.
TrafficSecrets* g_secrets = nullptr;

// Turns two digits into one byte, so "0aff" gives 0x0a, 0xff. A last odd digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

void key_log(const SSL* /*ssl*/, const char* line) {
    if (g_secrets == nullptr)
        return;
    const std::string_view text(line);
    // A key log line is a label, the client random and the secret, separated by spaces, so the
    // secret is what follows the last space.
    const auto secret = text.substr(text.rfind(' ') + 1);
    // Matches the first application secrets by their full label. The handshake secrets come
    // through the same callback under other labels and are ignored.
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 "))
        g_secrets->client = from_hex(secret);
    else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 "))
        g_secrets->server = from_hex(secret);
}

int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* /*arg*/) {
    // ALPN wire form: a length byte, 11, and then the 11 characters of the name. It is static
    // because the pointer handed back through out must stay valid after this function returns.
    static constexpr std::array<unsigned char, 12> kProtocols{11,  'q', 'u', 'o', 'r', 'v',
                                                              'e', 'l', 'i', 'n', '/', '1'};
    unsigned char* selected = nullptr;
    // OpenSSL may set the selected pointer even when the lists share no protocol, so the return
    // value decides. Without a match the handshake ends with an alert.
    if (SSL_select_next_proto(&selected, out_length, kProtocols.data(), kProtocols.size(), offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// A self-signed certificate for "localhost", and the contexts of both sides: one server
// context per cipher suite, and a client context that trusts the certificate alone.
struct Contexts {
    std::array<SslCtxPtr, 3> server;
    // Runs parallel to server and to kSuiteNames below: Pair uses one index for both the context
    // and the suite its sealing keys are made with, so the three orders must agree.
    std::array<CipherSuite, 3> suites{CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm,
                                      CipherSuite::ChaCha20Poly1305};
    SslCtxPtr client;

    Contexts() {
        EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        X509Ptr certificate(X509_new());
        FUZZ_CHECK(key && certificate);
        X509* x509 = certificate.get();
        FUZZ_CHECK(X509_set_version(x509, X509_VERSION_3) == 1);
        FUZZ_CHECK(ASN1_INTEGER_set(X509_get_serialNumber(x509), 1) == 1);
        // Valid from a day before the process builds it to 365 days after, so a small clock
        // difference cannot make it not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(x509), -86400);
        X509_gmtime_adj(X509_getm_notAfter(x509), 86400L * 365);
        X509_NAME* name = X509_get_subject_name(x509);
        FUZZ_CHECK(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>("localhost"),
                                              -1, -1, 0) == 1);
        // The issuer is a copy of the subject, so this has to follow the common name entry; set
        // earlier, it would copy an empty name.
        FUZZ_CHECK(X509_set_issuer_name(x509, name) == 1);
        X509V3_CTX v3{};
        X509V3_set_ctx(&v3, x509, x509, nullptr, nullptr, 0);
        // The alternative name matches the "localhost" the client connects to, and the CA
        // constraint fits a certificate that is its own issuer.
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            FUZZ_CHECK(extension != nullptr && X509_add_ext(x509, extension, -1) == 1);
            // X509_add_ext stores a copy, so the extension made here still has to be freed.
            X509_EXTENSION_free(extension);
        }
        FUZZ_CHECK(X509_set_pubkey(x509, key.get()) == 1);
        // The signature covers the names, dates, extensions and public key, so signing comes after
        // the last change to the certificate.
        FUZZ_CHECK(X509_sign(x509, key.get(), EVP_sha256()) > 0);

        static constexpr std::array<const char*, 3> kSuiteNames{
            "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
        for (std::size_t i = 0; i < server.size(); ++i) {
            server[i].reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX* ctx = server[i].get();
            FUZZ_CHECK(ctx != nullptr);
            FUZZ_CHECK(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1);
            // One suite per context leaves the negotiation no choice. The index Pair was given
            // then tells for certain which suite the logged secrets belong to.
            FUZZ_CHECK(SSL_CTX_set_ciphersuites(ctx, kSuiteNames[i]) == 1);
            // The context takes its own references to the certificate and the key, so both may go
            // out of scope when the constructor ends.
            FUZZ_CHECK(SSL_CTX_use_certificate(ctx, x509) == 1);
            FUZZ_CHECK(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1);
            SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
            SSL_CTX_set_keylog_callback(ctx, key_log);
            // Each input's session would stay in the cache: memory that grows with the run.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }

        BioPtr bio(BIO_new(BIO_s_mem()));
        FUZZ_CHECK(bio && PEM_write_bio_X509(bio.get(), x509) == 1);
        char* pem_data = nullptr;
        const long pem_length = BIO_get_mem_data(bio.get(), &pem_data);
        // Copies the text out, since BIO_get_mem_data gives a pointer into memory that the BIO
        // still owns.
        const Bytes pem(pem_data, pem_data + pem_length);
        auto trusted = parse_certificate_input(pem);
        FUZZ_CHECK(trusted.has_value());
        auto config = build_tls_client_config(server_trust::Custom{std::move(*trusted)},
                                              std::nullopt, generated_alpn_profile());
        FUZZ_CHECK(config.has_value());
        auto context = create_ssl_context(*config, TlsTransport::QuicTlsCallbacks);
        FUZZ_CHECK(context.has_value());
        client = std::move(*context);
    }
};

Contexts& contexts() {
    // Built on the first input and reused by later ones, so key generation and certificate signing
    // are paid once per process.
    static Contexts all;
    return all;
}

// What the server connection reports; a stream's data is taken and its credit given back,
// as the listener does, but not kept.
struct ServerEvents final : ServerStreamEvents {
    // Null until Pair::start has created the server, because the server's creation itself needs
    // this object.
    TlsServerConnection* server = nullptr;
    void stream_opened(std::int64_t /*id*/) override {}
    void stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool /*fin*/) override {
        // Gives back credit for the whole span at once. Without it the flow control window would
        // fill up and later stream data would be refused.
        if (server != nullptr)
            server->consumed(id, data.size());
    }
    void stream_reset(std::int64_t /*id*/, std::uint64_t /*code*/) override {}
    void stream_acknowledged(std::int64_t /*id*/, std::uint64_t /*length*/) override {}
    void stream_closed(std::int64_t /*id*/, std::optional<std::uint64_t> /*code*/) override {}
    void connection_id_issued(const ngtcp2_cid& /*id*/) override {}
};

// A sender's 1-RTT keys in both key phases, to seal frames as that sender would.
struct SealingKeys {
    PacketCipherSuite suite;
    DirectionKeys current;
    NextPhaseKeys next;

    // Both key phases come from the one secret: the current keys directly, the next ones by the
    // key update derivation.
    static SealingKeys make(CipherSuite id, const Bytes& secret) {
        auto suite = PacketCipherSuite::fetch(id);
        FUZZ_CHECK(suite.has_value());
        auto current = make_direction_keys(*suite, secret, AeadDirection::Seal);
        auto next = make_next_phase_keys(*suite, secret, AeadDirection::Seal);
        FUZZ_CHECK(current.has_value() && next.has_value());
        return {std::move(*suite), std::move(*current), std::move(*next)};
    }

    // A short-header packet to `destination` carrying `frames`, protected as RFC 9001 has it.
    Bytes seal(std::span<const std::uint8_t> destination, std::uint32_t packet_number,
               bool next_phase, std::uint8_t flags, std::span<const std::uint8_t> frames) {
        Bytes packet;
        // Fixed bit, the spin bit from the input, and now and then reserved bits a receiver
        // must refuse; four bytes of packet number.
        std::uint8_t first = 0x40 | (flags & 0x20) | 0x03;
        // One flags value in eight gets here. Flags 0x18 turn the first byte 0x43 into 0x5b, with
        // both reserved bits set; flags 0x19 leave it at 0x43.
        if ((flags & 0x07) == 0)
            first |= flags & 0x18;
        // The key phase bit tells the receiver which keys to try, so it has to agree with the
        // choice of AEAD and IV below.
        if (next_phase)
            first |= 0x04;
        packet.push_back(first);
        packet.insert(packet.end(), destination.begin(), destination.end());
        const std::size_t pn_offset = packet.size();
        // Most significant byte first: packet number 0x1005 becomes 00 00 10 05.
        for (int shift = 24; shift >= 0; shift -= 8)
            packet.push_back(static_cast<std::uint8_t>(packet_number >> shift));
        const std::size_t header_length = packet.size();
        // Grows the packet to its final size before spans into it are taken; a later resize could
        // move the storage under them.
        packet.resize(header_length + frames.size() + kAeadTagLength);
        AeadContext& aead = next_phase ? *next.aead : *current.aead;
        const auto& iv = next_phase ? next.iv : current.iv;
        const auto nonce =
            packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(iv), packet_number);
        // The header in front is the associated data and is still unmasked here. Masking it before
        // this call would make the receiver's check fail.
        FUZZ_CHECK(aead.seal(std::span(packet).subspan(header_length), frames, nonce,
                             std::span(packet).first(header_length))
                       .has_value());
        // The sample starts four bytes after the packet number's start, here right at the
        // ciphertext. Even with no frames the 16-byte tag fills it. The current phase's header key
        // serves both phases, since a QUIC key update does not replace it.
        std::array<std::uint8_t, kHeaderSampleLength> mask{};
        FUZZ_CHECK(current.hp
                       ->mask(mask, std::span<const std::uint8_t, kHeaderSampleLength>(
                                        packet.data() + pn_offset + 4, kHeaderSampleLength))
                       .has_value());
        // A short header has its low five bits masked, which hides the reserved bits, the key
        // phase and the packet number length.
        packet[0] ^= mask[0] & 0x1f;
        for (std::size_t i = 0; i < 4; ++i)
            packet[pn_offset + i] ^= mask[1 + i];
        return packet;
    }
};

// Two real connections joined in memory, with one clock and one buffer between them. The
// constructor brings them to a finished handshake with an open stream, step applies one piece of
// the input, and the destructor closes both sides.
class Pair {
  public:
    explicit Pair(std::size_t suite_index) : suite_(contexts().suites[suite_index]) {
        TrafficSecrets secrets;
        g_secrets = &secrets;
        start(*contexts().server[suite_index]);
        // Normally stops long before 50 rounds, as trade returns once neither side has anything to
        // send. The checks below catch a handshake that did not finish.
        trade(50);
        g_secrets = nullptr;
        FUZZ_CHECK(client_->handshake_completed() && server_->handshake_completed());
        FUZZ_CHECK(!secrets.client.empty() && !secrets.server.empty());
        to_server_.emplace(SealingKeys::make(suite_, secrets.client));
        to_client_.emplace(SealingKeys::make(suite_, secrets.server));
        // A stream with data both ways, for frames to find.
        stream_ = client_->open_bidi_stream().value();
        static constexpr std::array<std::uint8_t, 3> kRequest{0x09, 0x00, 0x00};
        // The datagram stays in buffer_ until the other side has read it two statements later, so
        // nothing may write to the buffer in between.
        const auto written = client_->write_stream(buffer_, stream_, kRequest, false, now_);
        FUZZ_CHECK(written.has_value() && written->datagram_length > 0);
        FUZZ_CHECK(server_->read_datagram(std::span(buffer_).first(written->datagram_length), now_)
                       .has_value());
        static constexpr std::array<std::uint8_t, 8> kReply{0x09, 0x01, 0, 0, 0, 0, 0, 0};
        const auto replied = server_->write_stream(buffer_, stream_, kReply, false, now_);
        FUZZ_CHECK(replied.has_value() && replied->datagram_length > 0);
        FUZZ_CHECK(client_->read_datagram(std::span(buffer_).first(replied->datagram_length), now_)
                       .has_value());
        trade(4);
    }

    ~Pair() {
        // Closing after whatever happened writes a close or nothing; neither side crashes.
        static_cast<void>(server_->write_close(buffer_, 0, "done", now_));
        static_cast<void>(client_->write_close(buffer_, 0, "done", now_));
    }
    // events_ holds a raw pointer to the server, and the server was created with events_, so a
    // Pair must stay where it was built.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    void step(FuzzedDataProvider& in, std::uint32_t index) {
        // One byte holds several choices: bit 0 the receiver, bits 1 and 2 the operation, bits 4
        // and 5 a packet number offset, bit 7 the key phase. So 0x93 seals frames for the server
        // under the next phase's keys with offset 1.
        const auto op = in.ConsumeIntegral<std::uint8_t>();
        const bool to_server = (op & 0x01) != 0;
        switch ((op >> 1) % 4) {
            case 0: {
                const Bytes datagram = in.ConsumeBytes<std::uint8_t>(
                    in.ConsumeIntegralInRange<std::size_t>(0, kMaxDatagram));
                deliver(to_server, datagram);
                break;
            }
            // Two of the four values lead here, so sealed frames, which get past the AEAD, are
            // tried twice as often as raw bytes or clock steps.
            case 1:
            case 2: {
                const auto flags = in.ConsumeIntegral<std::uint8_t>();
                const Bytes frames = in.ConsumeBytes<std::uint8_t>(
                    in.ConsumeIntegralInRange<std::size_t>(0, kMaxDatagram - 64));
                const bool next_phase = (op & 0x80) != 0;
                // Ahead of the few packets either side has sent, so none is a duplicate.
                const std::uint32_t packet_number = 0x1000 + index * 4 + ((op >> 4) & 0x03);
                // Steps cannot share a packet number: step 2 draws from 0x1008 to 0x100b, and the
                // last possible step, 63, ends at 0x10ff.
                const Bytes packet =
                    to_server
                        ? to_server_->seal(server_id_, packet_number, next_phase, flags, frames)
                        : to_client_->seal(client_id_, packet_number, next_phase, flags, frames);
                deliver(to_server, packet);
                break;
            }
            default:
                // The clock moves in sixteenths of a millisecond: 160 is 10 ms, and the largest
                // value, 65535, is just under 4.1 s. It never goes back.
                now_ += static_cast<ngtcp2_tstamp>(in.ConsumeIntegral<std::uint16_t>()) *
                        NGTCP2_MILLISECONDS / 16;
                // Runs the timer of the chosen side alone. The other side sees the later time too,
                // but its timer waits for a step that picks it.
                expire(to_server);
                break;
        }
        trade(4);
    }

  private:
    void start(SSL_CTX& server_context) {
        // No socket is opened here; the addresses name the path. The two sides must be given them
        // in opposite order, as local and remote.
        const auto client_address = quorvelin::runtime::SocketAddress::ipv4_loopback(40001);
        const auto server_address = quorvelin::runtime::SocketAddress::ipv4_loopback(40002);
        auto client = TlsClientConnection::create(*contexts().client, "localhost", client_address,
                                                  server_address, {}, now_);
        FUZZ_CHECK(client.has_value());
        client_ = std::move(*client);
        client_->on_stream_data([](std::int64_t, std::span<const std::uint8_t>, bool) {});
        const auto length = client_->write_datagram(buffer_, now_);
        FUZZ_CHECK(length.has_value() && *length > 0);
        // A view into buffer_, read by accept and again by the server's first read_datagram, so
        // the buffer must not be reused before start ends.
        const std::span first(buffer_.data(), *length);
        const auto header = TlsServerConnection::accept(first);
        FUZZ_CHECK(header.has_value());
        // The client's source ID becomes the destination of packets sealed for the client. It is
        // copied because short headers carry no ID length and seal needs the exact bytes.
        client_id_.assign(header->scid.data, header->scid.data + header->scid.datalen);
        ngtcp2_cid id{};
        id.datalen = kServerIdLength;
        FUZZ_CHECK(random_bytes(id.data, id.datalen));
        server_id_.assign(id.data, id.data + id.datalen);
        auto server =
            TlsServerConnection::create(SslPtr(SSL_new(&server_context)), *header, id,
                                        server_address, client_address, {}, events_, now_);
        FUZZ_CHECK(server.has_value());
        server_ = std::move(*server);
        // Set before the server reads its first datagram, so stream data reported from then on
        // gets its credit back.
        events_.server = server_.get();
        FUZZ_CHECK(server_->read_datagram(first, now_).has_value());
    }

    // Delivers one datagram and checks the failure rules: a refused read has a non-empty reason,
    // and the connection then reports a failure.
    template <class Connection>
    void check_read(Connection& connection, std::span<const std::uint8_t> datagram) {
        // Taken before the read, because this very datagram may be what makes the connection fail.
        const bool failed_before = connection.failure().has_value();
        const auto read = connection.read_datagram(datagram, now_);
        if (!read) {
            FUZZ_CHECK(!read.error().empty());
            FUZZ_CHECK(connection.failure().has_value());
        }
        // A failed connection reads nothing more.
        if (failed_before)
            FUZZ_CHECK(!read.has_value());
        // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for
        // the error of a later, unrelated call.
        FUZZ_CHECK(ERR_peek_error() == 0);
    }

    void deliver(bool to_server, std::span<const std::uint8_t> datagram) {
        if (to_server)
            check_read(*server_, datagram);
        else
            check_read(*client_, datagram);
    }

    void expire(bool server_side) {
        if (server_side) {
            // Calls the handler only once the deadline is reached. Its result is dropped because a
            // connection may rightly end here, for example by an idle timeout.
            if (now_ >= server_->expiry())
                static_cast<void>(server_->handle_expiry(now_));
        } else if (now_ >= client_->expiry()) {
            static_cast<void>(client_->handle_expiry(now_));
        }
    }

    // What each side has to send goes to the other, for a bounded number of rounds.
    void trade(int rounds) {
        // Each round lets the client send up to 16 datagrams and then the server, so trade(4)
        // moves at most 128. A write that fails or gives zero bytes ends that side's turn, and a
        // round in which nothing moved ends the exchange.
        for (int round = 0; round < rounds; ++round) {
            bool moved = false;
            for (int datagrams = 0; datagrams < 16; ++datagrams) {
                auto written = client_->write_datagram(buffer_, now_);
                if (!written || *written == 0)
                    break;
                moved = true;
                // Goes through check_read, so the failure rules are also checked on what the two
                // connections write themselves, not just on fuzzed datagrams.
                check_read(*server_, std::span(buffer_).first(*written));
            }
            for (int datagrams = 0; datagrams < 16; ++datagrams) {
                auto written = server_->write_datagram(buffer_, now_);
                if (!written || *written == 0)
                    break;
                moved = true;
                check_read(*client_, std::span(buffer_).first(*written));
            }
            if (!moved)
                break;
        }
    }

    CipherSuite suite_;
    // Reads the real clock once, at construction. After that time moves only by the steps of the
    // input, and both sides share it.
    ngtcp2_tstamp now_ = ngtcp2_now();
    // Declared before server_ and so destroyed after it, which keeps the events object alive for
    // as long as the server that was given it.
    ServerEvents events_;
    std::unique_ptr<TlsClientConnection> client_;
    std::unique_ptr<TlsServerConnection> server_;
    Bytes client_id_;
    Bytes server_id_;
    // Empty until the handshake has produced the traffic secrets; step uses both without a check
    // and relies on the constructor having filled them.
    std::optional<SealingKeys> to_server_;
    std::optional<SealingKeys> to_client_;
    std::int64_t stream_ = -1;
    // Holds one outgoing datagram at a time for either side. Every write overwrites it, so a
    // datagram must be read before the next is written.
    std::array<std::uint8_t, 65536> buffer_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Byte 5 gives index 2, the ChaCha20 suite. An empty input yields 0, so even then a full
    // handshake and a close are run.
    Pair pair(in.ConsumeIntegral<std::uint8_t>() % 3);
    // A step takes at least its operation byte while input remains, so the loop ends with the
    // input or after 64 steps, whichever comes first.
    for (std::uint32_t index = 0; index < kMaxSteps && in.remaining_bytes() > 0; ++index)
        pair.step(in, index);
    return 0;
}
