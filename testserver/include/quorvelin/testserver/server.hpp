#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelin/testserver/certificates.hpp"
#include "quorvelin/testserver/event_log.hpp"
#include "quorvelin/testserver/fault.hpp"
#include "quorvelin/testserver/store.hpp"

namespace quorvelin::testserver {

// Which QUIC stack serves the QUIC side.
enum class QuicServerEngine : std::uint8_t { OpenSsl, Ngtcp2 };

// The engine named "openssl" or "ngtcp2"; nothing for any other text.
std::optional<QuicServerEngine> parse_quic_server_engine(std::string_view name);

struct ServerOptions {
    std::uint16_t tcp_port = 0;  // 0: any free port
    std::uint16_t quic_port = 0;
    // Where the certificates are written; empty: a new temporary directory,
    // removed when the server stops.
    std::filesystem::path cert_dir;
    std::uint64_t first_namespace_id = 1;
    std::string stats_report{kDefaultStatsReport};
    // Each request is answered only this long after it was read, as a distant server
    // would: a pause at the start of its reply, which holds back that reply alone.
    std::chrono::microseconds reply_delay{0};
    // How long a connection may sit idle (no request read, no reply under way) before the
    // server ends it, as a deployed server does; zero: OpenSSL's default on QUIC (30 s),
    // never on TLS over TCP. QUIC: the server's max_idle_timeout transport parameter, so
    // the connection ends silently on both sides. TLS over TCP: close_notify and a FIN.
    std::chrono::milliseconds idle_timeout{0};
    // TLS over TCP: take no byte of a connection's next request before the previous reply
    // is written, as a server that serves strictly one request at a time does (it reads byte
    // by byte, so keep its requests small). Requests sent ahead wait in the socket.
    bool strict_one_at_a_time = false;
    // Unset: QUORVELIN_TESTSERVER_QUIC_ENGINE from the environment ("openssl" or "ngtcp2"),
    // so whole suites can run against either; the client's default engine when that is
    // unset too.
    std::optional<QuicServerEngine> quic_engine{};
};

// The QUIC connections the server holds: not yet closed by either side, nor ended by a
// timeout. As of the listener's last look at every connection (at most 50 ms old).
struct QuicConnectionCounts {
    std::size_t handshaking = 0;  // their handshake not finished
    std::size_t open = 0;         // past their handshake
    std::size_t plans = 0;        // connection plans kept (one per connection held)
    bool operator==(const QuicConnectionCounts&) const = default;
};

// Datagrams the QUIC listener has taken from its sockets and handed to them, as of the end
// of its last pass; what shows whether replies share datagrams.
struct QuicDatagramCounts {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

class ServerCore;
class TcpListener;
class QuicSide;

// The loopback test server: TLS 1.3 over TCP and QUIC, each on its own threads,
// with scripted faults and an event log.
class TestServer {
  public:
    static std::expected<std::unique_ptr<TestServer>, std::string> start(
        ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t tcp_port() const;
    std::uint16_t quic_port() const;
    QuicServerEngine quic_engine() const { return quic_engine_; }
    const std::filesystem::path& ca_path() const { return certificates_.ca_path; }
    const std::filesystem::path& cert_dir() const { return certificates_.directory; }

    void add_fault(RequestFault fault);
    void add_fault(ConnectionFault fault);
    void clear_faults();

    // Neither listener reads, acknowledges or answers anything for `duration`, as a
    // server whose process froze; connections and requests wait, then are served.
    void stall_for(std::chrono::milliseconds duration);
    // CPU time the QUIC listener's thread has used so far.
    std::chrono::nanoseconds quic_thread_cpu() const;
    QuicConnectionCounts quic_connections() const;
    // The counts once the server holds no QUIC connection, or as they stand `within` from
    // now.
    QuicConnectionCounts quic_connections_gone(std::chrono::milliseconds within) const;
    // Only the ngtcp2 listener counts them; none on OpenSSL's.
    std::optional<QuicDatagramCounts> quic_datagrams() const;

    EventLog& log();
    Store& store();

    // Stops both listeners and closes every connection; idempotent.
    void stop();

  private:
    TestServer() = default;

    CertificateSet certificates_;
    bool remove_cert_dir_ = false;
    QuicServerEngine quic_engine_ = QuicServerEngine::OpenSsl;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<TcpListener> tcp_;
    std::unique_ptr<QuicSide> quic_;
};

}  // namespace quorvelin::testserver
