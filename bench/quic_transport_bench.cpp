// Request round trips through the whole client core over QUIC on each runtime, against
// the in-process test server on loopback; TLS over TCP on the readiness runtime is the
// baseline of the same run. PING measures latency, a 1 MiB SET the bulk path (on the
// completion runtime: the datagram pump's batching and back-pressure).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace {

using namespace quorvelin;
using namespace quorvelin::core;
using Bytes = std::vector<std::uint8_t>;

struct TlsOverTcp {
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::ReadinessRuntime::create().value());
    }
    static std::shared_ptr<const Transport> transport() {
        return std::make_shared<TlsOverTcpTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.tcp_port(); }
};
struct QuicReadiness {
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::ReadinessRuntime::create().value());
    }
    static std::shared_ptr<const Transport> transport() {
        return std::make_shared<QuicReadinessTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};
struct QuicCompletion {
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::CompletionRuntime::create().value());
    }
    static std::shared_ptr<const Transport> transport() {
        return std::make_shared<QuicCompletionTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server, a runtime and a client connected to it, or the reason there is none.
template <class Flavor>
struct Setup {
    std::unique_ptr<testserver::TestServer> server;
    std::unique_ptr<runtime::Scheduler> runtime;
    std::shared_ptr<ClientCore> core;
    std::string failure;

    Setup() {
        auto started = testserver::TestServer::start();
        if (!started) {
            failure = started.error();
            return;
        }
        server = std::move(*started);
        runtime = Flavor::runtime();
        auto tls = build_tls_client_config(
            server_trust::Custom{parse_certificate_input(read_file(server->ca_path())).value()},
            std::nullopt, generated_alpn_profile());
        if (!tls) {
            failure = fmt_client_error(tls.error());
            return;
        }
        const std::uint16_t port = Flavor::port(*server);
        CoreConnectPlan plan{
            .host = "127.0.0.1",
            .port = port,
            .address = runtime::SocketAddress::ipv4_loopback(port),
            .max_in_flight_bytes = 67'108'883,
            .settings =
                ClientCoreSettings{
                    .tls_setup = std::move(*tls),
                    .server_name = "localhost",
                    .server_address = {},
                    .alpn_profile = generated_alpn_profile(),
                    .connect_timeout = {10, 0},
                    .request_timeout = {10, 0},
                    .max_attempts = 1,
                    .max_in_flight = 16,
                },
        };
        auto connected = runtime->block_on(connect_core(Flavor::transport(), std::move(plan)));
        if (!connected) {
            failure = fmt_client_error(connected.error());
            return;
        }
        core = std::move(*connected);
    }

    ~Setup() {
        core.reset();
        runtime.reset();
        if (server) {
            server->stop();
        }
    }
};

std::expected<void, ClientError> accept_any(protocol::ResponseFrame, RequestBudgetReservation) {
    return {};
}

template <class Flavor>
void BM_Ping(benchmark::State& state) {
    Setup<Flavor> setup;
    if (!setup.core) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    setup.runtime->block_on(
        [](benchmark::State& s, std::shared_ptr<ClientCore> core) -> runtime::Task<void> {
            for (auto _ : s) {
                auto elapsed = co_await ping(core);
                if (!elapsed) {
                    s.SkipWithError(fmt_client_error(elapsed.error()).c_str());
                    break;
                }
            }
        }(state, setup.core));
}

template <class Flavor>
void BM_Set(benchmark::State& state) {
    Setup<Flavor> setup;
    if (!setup.core) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes item{'b', 'e', 'n', 'c', 'h'};
    setup.runtime->block_on([](benchmark::State& s, std::shared_ptr<ClientCore> core,
                               const Bytes& id, std::size_t value_size) -> runtime::Task<void> {
        // The server's first namespace gets ID 1.
        auto open =
            build_namespace_open_request({'b', 'e', 'n', 'c', 'h'}, true, NamespacePolicy{});
        if (auto opened = co_await execute_request(core, std::move(open.value()), accept_any);
            !opened) {
            s.SkipWithError(fmt_client_error(opened.error()).c_str());
            co_return;
        }
        for (auto _ : s) {
            auto request = build_set_request(1, protocol::wire_item_id_from_bytes(id).value(),
                                             SetOptions{}, Bytes(value_size, 'v'));
            auto done = co_await execute_request(core, std::move(request.value()), accept_any);
            if (!done) {
                s.SkipWithError(fmt_client_error(done.error()).c_str());
                break;
            }
        }
    }(state, setup.core, item, size));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Ping<TlsOverTcp>)->UseRealTime();
BENCHMARK(BM_Ping<QuicReadiness>)->UseRealTime();
BENCHMARK(BM_Ping<QuicCompletion>)->UseRealTime();
BENCHMARK(BM_Set<TlsOverTcp>)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Set<QuicReadiness>)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Set<QuicCompletion>)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
