/*
 * Assembles a test server from a certificate set, a shared ServerCore, a TCP listener and a QUIC
 * listener, and takes it apart again. TestServer::start builds these in that order because each
 * listener works on the core and the certificates. Faults, stalls, the log and the store all go
 * through the core, which outlives the listeners when stop is called. The QUIC side is held as a
 * QuicSide, so the rest of the class does not depend on which engine was chosen.
 */
#include "quorvelin/testserver/server.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "ngtcp2/ngtcp2_listener.hpp"
#include "quic_listener.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/testserver/server_core.hpp"
#include "tcp_listener.hpp"

namespace quorvelin::testserver {

namespace {

std::expected<std::filesystem::path, std::string> make_temporary_directory() {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected("no temporary directory: " + error.message());
    std::string pattern = (base / "quorvelin-testserver-XXXXXX").string();
    // mkdtemp creates the directory and writes its final name over the X characters in place, so
    // pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno_text("mkdtemp"));
    return std::filesystem::path(pattern);
}

// An explicit option wins, then the environment variable, then the default engine of the core
// library. An empty variable counts as unset, but an unknown name is an error and does not fall
// back to the default.
std::expected<QuicServerEngine, std::string> chosen_engine(
    const std::optional<QuicServerEngine>& option) {
    if (option)
        return *option;
    const char* named = std::getenv("QUORVELIN_TESTSERVER_QUIC_ENGINE");
    if (named == nullptr || *named == '\0')
        return core::DEFAULT_QUIC_ENGINE == core::QuicEngineKind::Ngtcp2
                   ? QuicServerEngine::Ngtcp2
                   : QuicServerEngine::OpenSsl;
    if (const auto engine = parse_quic_server_engine(named))
        return *engine;
    return std::unexpected(std::string("QUORVELIN_TESTSERVER_QUIC_ENGINE: unknown engine \"") +
                           named + "\" (openssl or ngtcp2)");
}

std::expected<std::unique_ptr<QuicSide>, std::string> start_quic(QuicServerEngine engine,
                                                                 ServerCore& core,
                                                                 const CertificateSet& certificates,
                                                                 const ServerOptions& options) {
    if (engine == QuicServerEngine::Ngtcp2) {
        return Ngtcp2Listener::start(core, certificates, options.quic_port, options.idle_timeout);
    }
    return QuicListener::start(core, certificates, options.quic_port, options.idle_timeout);
}

}  // namespace

std::optional<QuicServerEngine> parse_quic_server_engine(std::string_view name) {
    if (name == "openssl")
        return QuicServerEngine::OpenSsl;
    if (name == "ngtcp2")
        return QuicServerEngine::Ngtcp2;
    return std::nullopt;
}

// On any failure the half-built server is destroyed on return, which stops a listener already
// started and removes a temporary directory.
std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(ServerOptions options) {
    const auto engine = chosen_engine(options.quic_engine);
    if (!engine)
        return std::unexpected(engine.error());
    std::unique_ptr<TestServer> server(new TestServer());
    server->quic_engine_ = *engine;
    std::filesystem::path directory = options.cert_dir;
    if (directory.empty()) {
        auto made = make_temporary_directory();
        if (!made)
            return std::unexpected(made.error());
        directory = *made;
        server->remove_cert_dir_ = true;
        // Recorded before the certificates are generated, so the destructor can find and remove
        // the directory if that step fails.
        server->certificates_.directory = directory;
    }
    auto certificates = generate_certificates(directory);
    if (!certificates)
        return std::unexpected(certificates.error());
    server->certificates_ = std::move(*certificates);

    // The listeners are handed a reference to this core, so it must exist before them and stay
    // until both are gone.
    server->core_ = std::make_unique<ServerCore>(
        StoreOptions{options.first_namespace_id, std::move(options.stats_report)},
        options.reply_delay);
    auto tcp = TcpListener::start(*server->core_, server->certificates_, options.tcp_port,
                                  options.idle_timeout, options.strict_one_at_a_time);
    if (!tcp)
        return std::unexpected(tcp.error());
    server->tcp_ = std::move(*tcp);
    auto quic = start_quic(*engine, *server->core_, server->certificates_, options);
    if (!quic)
        return std::unexpected(quic.error());
    server->quic_ = std::move(*quic);
    return server;
}

// The listeners are stopped before the directory goes. Only a directory made by start is removed;
// one named in the options is left alone, and a failed removal is ignored.
TestServer::~TestServer() {
    stop();
    if (remove_cert_dir_ && !certificates_.directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(certificates_.directory, ignored);
    }
}

// Gives 0 once the listener has been stopped.
std::uint16_t TestServer::tcp_port() const {
    return tcp_ ? tcp_->port() : 0;
}
std::uint16_t TestServer::quic_port() const {
    return quic_ ? quic_->port() : 0;
}

void TestServer::add_fault(RequestFault fault) {
    core_->faults().add(std::move(fault));
}
void TestServer::add_fault(ConnectionFault fault) {
    core_->faults().add(std::move(fault));
}
void TestServer::clear_faults() {
    core_->faults().clear();
}

// The duration counts from this call, since the core is given a point in time and not a length.
void TestServer::stall_for(std::chrono::milliseconds duration) {
    core_->stall_until(std::chrono::steady_clock::now() + duration);
}

std::chrono::nanoseconds TestServer::quic_thread_cpu() const {
    return quic_ ? quic_->thread_cpu() : std::chrono::nanoseconds::zero();
}

QuicConnectionCounts TestServer::quic_connections() const {
    return quic_ ? quic_->connections() : QuicConnectionCounts{};
}

// No value means either that the listener is stopped or that its engine keeps no datagram counts,
// which is the default in QuicSide.
std::optional<QuicDatagramCounts> TestServer::quic_datagrams() const {
    return quic_ ? quic_->datagrams() : std::nullopt;
}

// Polls every 10 ms until no connection is handshaking or open, or the time is up. The last counts
// are returned either way, so the caller must check them to tell the two apart. With a wait of
// zero it looks once.
QuicConnectionCounts TestServer::quic_connections_gone(std::chrono::milliseconds within) const {
    const auto give_up = std::chrono::steady_clock::now() + within;
    for (;;) {
        const QuicConnectionCounts counts = quic_connections();
        if ((counts.handshaking == 0 && counts.open == 0) ||
            std::chrono::steady_clock::now() >= give_up)
            return counts;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

EventLog& TestServer::log() {
    return core_->log();
}
Store& TestServer::store() {
    return core_->store();
}

// Destroys the listeners, QUIC first, but keeps the core, so the log and store can still be read
// afterwards. A second call finds both pointers empty and does nothing, which lets the destructor
// call it again.
void TestServer::stop() {
    quic_.reset();
    tcp_.reset();
}

}  // namespace quorvelin::testserver
