// Request round trips through the whole client core over QUIC on each runtime, against
// the in-process test server on loopback; TLS over TCP on the readiness runtime is the
// baseline of the same run. PING measures latency, a 1 MiB SET the bulk path (on the
// completion runtime: the datagram pump's batching and back-pressure), a 60 MiB SET what
// writes into a full stream send buffer cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_clients.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/request_builders.hpp"

namespace {

using namespace quorvelin;
using namespace quorvelin::core;
using Bytes = std::vector<std::uint8_t>;

using bench::QuicCompletion;
using bench::QuicReadiness;
using bench::TlsOverTcp;

// A server and a client connected to it, or the reason there is none.
template <class Flavor>
struct Setup {
    std::unique_ptr<testserver::TestServer> server;
    std::unique_ptr<bench::ConnectedClient<Flavor>> client;
    std::shared_ptr<ClientCore> core;
    runtime::Scheduler* runtime = nullptr;
    std::string failure;

    Setup() {
        auto started = testserver::TestServer::start();
        if (!started) {
            failure = started.error();
            return;
        }
        server = std::move(*started);
        client = std::make_unique<bench::ConnectedClient<Flavor>>(*server);
        core = client->core;
        runtime = client->runtime.get();
        failure = client->failure;
    }

    ~Setup() {
        core.reset();
        client.reset();
        if (server) {
            server->stop();
        }
    }
};

std::expected<void, ClientError> accept_any(protocol::ResponseFrame, RequestBudgetReservation) {
    return {};
}

// Runs the benchmark's loop on the client's runtime, then reports the QUIC listener's thread
// CPU per iteration (zero on TLS over TCP, which it does not serve; its engine follows
// QUORVELIN_TESTSERVER_QUIC_ENGINE).
template <class Flavor>
void run_counting_server_cpu(benchmark::State& state, Setup<Flavor>& setup,
                             runtime::Task<void> loop) {
    const auto server_cpu = setup.server->quic_thread_cpu();
    setup.runtime->block_on(std::move(loop));
    const std::chrono::duration<double, std::micro> used =
        setup.server->quic_thread_cpu() - server_cpu;
    state.counters["server_cpu_us"] =
        benchmark::Counter(used.count(), benchmark::Counter::kAvgIterations);
}

template <class Flavor>
void BM_Ping(benchmark::State& state) {
    Setup<Flavor> setup;
    if (!setup.core) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    run_counting_server_cpu(
        state, setup,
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

// GET of a value of the row's size, set once before the loop; the server's CPU as for PING.
template <class Flavor>
void BM_Get(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Setup<Flavor> setup;
    if (!setup.core) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    run_counting_server_cpu(
        state, setup,
        [](benchmark::State& s, std::shared_ptr<ClientCore> core,
           std::size_t value_size) -> runtime::Task<void> {
            const Bytes item{'b', 'e', 'n', 'c', 'h'};
            const auto id = protocol::wire_item_id_from_bytes(item).value();
            auto open = build_namespace_open_request(item, true, NamespacePolicy{});
            auto set = build_set_request(1, id, SetOptions{}, Bytes(value_size, 'v'));
            if (auto opened = co_await execute_request(core, std::move(open.value()), accept_any);
                !opened) {
                s.SkipWithError(fmt_client_error(opened.error()).c_str());
                co_return;
            }
            if (auto stored = co_await execute_request(core, std::move(set.value()), accept_any);
                !stored) {
                s.SkipWithError(fmt_client_error(stored.error()).c_str());
                co_return;
            }
            for (auto _ : s) {
                auto done =
                    co_await execute_request(core, build_get_request(1, id).value(), accept_any);
                if (!done) {
                    s.SkipWithError(fmt_client_error(done.error()).c_str());
                    break;
                }
            }
        }(state, setup.core, size));
    state.SetBytesProcessed(state.iterations() * state.range(0));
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
// 60 MiB: a stream's send buffer, and its receive window, fill many times over within one
// frame.
BENCHMARK(BM_Get<TlsOverTcp>)->Arg(100)->Arg(60 << 20)->UseRealTime();
BENCHMARK(BM_Get<QuicReadiness>)->Arg(100)->Arg(60 << 20)->UseRealTime();
BENCHMARK(BM_Get<QuicCompletion>)->Arg(100)->Arg(60 << 20)->UseRealTime();
BENCHMARK(BM_Set<TlsOverTcp>)->Arg(1 << 20)->Arg(60 << 20)->UseRealTime();
BENCHMARK(BM_Set<QuicReadiness>)->Arg(1 << 20)->Arg(60 << 20)->UseRealTime();
BENCHMARK(BM_Set<QuicCompletion>)->Arg(1 << 20)->Arg(60 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
