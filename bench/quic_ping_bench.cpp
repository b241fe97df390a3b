// A PING round trip through the client core on each transport against the loopback test
// server: QUIC on the readiness and the completion runtime, beside TLS over TCP measured
// in the same run as the baseline. Each iteration leases the connection's one idle
// stream, writes the frame, reads the reply and gives the stream back.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace {

using namespace quorvelin;
using namespace std::chrono_literals;

// Measures ping round trips over three transports with a single templated benchmark. The small
// structs are policies that give it a runtime type, a transport object and the port to dial. For
// each run it starts a test server, creates the runtime, builds TLS settings that trust that
// server's CA, connects, and then drives the ping loop on the runtime. Server, runtime and core
// are locals declared in that order, so they are torn down in reverse, the core first.
struct TlsOverTcp {
    using Runtime = runtime::ReadinessRuntime;
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::TlsOverTcpTransport>();
    }
    static std::uint16_t port(testserver::TestServer& server) { return server.tcp_port(); }
};
struct QuicReadiness {
    using Runtime = runtime::ReadinessRuntime;
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::QuicReadinessTransport>();
    }
    static std::uint16_t port(testserver::TestServer& server) { return server.quic_port(); }
};
struct QuicCompletion {
    using Runtime = runtime::CompletionRuntime;
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::QuicCompletionTransport>();
    }
    static std::uint16_t port(testserver::TestServer& server) { return server.quic_port(); }
};

// Reads the whole file as raw bytes through stream iterators, so whitespace is kept. A path that
// cannot be opened gives an empty vector here, not an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole loop is one coroutine, so the runtime is entered once for a run and not once per ping.
// `state` is held by reference and must outlive the task, which holds because the caller blocks
// until it ends. After an error is reported the loop has to be left explicitly.
runtime::Task<void> ping_many(benchmark::State& state, std::shared_ptr<core::ClientCore> core) {
    for (auto _ : state) {
        auto elapsed = co_await core::ping(core);
        if (!elapsed) {
            state.SkipWithError(core::fmt_client_error(elapsed.error()).c_str());
            break;
        }
    }
}

template <class T>
void BM_Ping(benchmark::State& state) {
    auto server = testserver::TestServer::start();
    auto runtime = T::Runtime::create();
    if (!server || !runtime) {
        state.SkipWithError("cannot start the test server or the runtime");
        return;
    }
    // `value()` throws if the CA file does not parse, so that case ends the program where the
    // checks around it only skip the benchmark.
    auto tls = core::build_tls_client_config(
        core::server_trust::Custom{
            core::parse_certificate_input(read_file((*server)->ca_path())).value()},
        std::nullopt, core::generated_alpn_profile());
    const std::uint16_t port = T::port(**server);
    // The next ping starts only after the previous reply, so one request is in flight although the
    // plan allows 16.
    core::CoreConnectPlan plan{
        .host = "127.0.0.1",
        .port = port,
        .address = runtime::SocketAddress::ipv4_loopback(port),
        .max_in_flight_bytes = 67'108'883,
        .settings =
            core::ClientCoreSettings{
                .tls_setup = std::move(tls.value()),
                .server_name = "localhost",
                .server_address = {},
                .alpn_profile = core::generated_alpn_profile(),
                .connect_timeout = {5, 0},
                .request_timeout = {5, 0},
                .max_attempts = 1,
                .max_in_flight = 16,
            },
    };
    auto core = (*runtime)->block_on(core::connect_core(T::transport(), std::move(plan)));
    if (!core) {
        state.SkipWithError(core::fmt_client_error(core.error()).c_str());
        return;
    }
    (*runtime)->block_on(ping_many(state, *core));
}

// Real time is used because the client mostly waits for the server's reply, and CPU time would
// leave that wait out.
BENCHMARK(BM_Ping<TlsOverTcp>)->Name("Ping/TlsOverTcp(baseline)")->UseRealTime();
BENCHMARK(BM_Ping<QuicReadiness>)->Name("Ping/QuicReadiness")->UseRealTime();
BENCHMARK(BM_Ping<QuicCompletion>)->Name("Ping/QuicCompletion")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
