// The synchronous C interface beside the raw round trip of the same transport, measured in
// the same run against the in-process test server on loopback: PING, and GET and SET of
// 100 B, 4 KiB and 1 MiB through quorvelin_client_execute_raw, and the same requests
// awaited directly on a client connected on that transport's own runtime. Per row it
// prints the median over alternating rounds of the time of one operation each way and of
// the round's ratio C interface / direct: what the queue, the worker and the copies add. The goal
// for PING and a 100 B GET is a ratio of at most 1.15.
//
//     ./dev run -- build/release/bench/native_execute_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <print>
#include <string>
#include <vector>

#include "bench_arguments.hpp"
#include "bench_median.hpp"
#include "native_bench_client.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/testserver/server.hpp"

namespace {

using namespace quorvelin;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The native worker's two transports, each on the runtime the worker gives it.
const bench::NativeFlavor kFlavors[] = {
    bench::flavor_of<bench::QuicCompletion>(QUORVELIN_TRANSPORT_QUIC),
    bench::flavor_of<bench::TlsOverTcp>(QUORVELIN_TRANSPORT_TLS_OVER_TCP),
};

// Per round, seconds per operation each way; the two sides of a round run back to back,
// so their ratio sees the same load.
struct Pair {
    // Entry k of both vectors comes from round k, whichever side ran first in it; print_row
    // divides them pairwise, so both must always grow together.
    std::vector<double> direct;
    std::vector<double> native;
};

using bench::median;

// Which side goes first alternates.
template <class Direct, class Native>
Pair measure(int rounds, int iterations, Direct direct, Native native) {
    Pair pair;
    // Calls a side once for the whole batch and divides by the count, so work a side does once per
    // call is spread over its operations: with 300 iterations each row carries 1/300 of it.
    const auto timed = [iterations](auto& side, std::vector<double>& into) {
        const auto start = Clock::now();
        side(iterations);
        into.push_back(std::chrono::duration<double>(Clock::now() - start).count() / iterations);
    };
    for (int round = 0; round < rounds; ++round) {
        // Even rounds start with the direct side, odd ones with the C side, so neither always
        // inherits what the other leaves behind. With 9 rounds direct leads 5 times and C 4 times.
        if (round % 2 == 0) {
            timed(direct, pair.direct);
            timed(native, pair.native);
        } else {
            timed(native, pair.native);
            timed(direct, pair.direct);
        }
    }
    return pair;
}

// Medians of the rounds' times and of the rounds' ratios.
void print_row(const char* op, const std::string& size, const Pair& pair) {
    // The ratio column is the median of per-round ratios, not the quotient of the two printed
    // medians. Direct times 10, 20, 30 beside C times 12, 20, 45 give ratios 1.2, 1.0, 1.5 and so
    // 1.20, although both medians are 20.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < pair.direct.size(); ++round)
        ratios.push_back(pair.native[round] / pair.direct[round]);
    std::println("  {:<4} {:>8} {:>12.1f} {:>12.1f} {:>7.2f}", op, size, median(pair.direct) * 1e6,
                 median(pair.native) * 1e6, median(ratios));
}

// Returns how many groups failed: 1 as soon as either client cannot be set up, otherwise 0 to 4,
// one for PING and one for each of the three sizes.
int run_flavor(const bench::NativeFlavor& flavor, testserver::TestServer& server, const Bytes& ca,
               bool quick) {
    const std::uint16_t port = flavor.port(server);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // The direct client.
    auto runtime = flavor.runtime();
    // The address is numeric, so the name is given separately; connect_native passes the same
    // "localhost" and the same certificate for the C client.
    auto endpoint =
        core::endpoint_with_server_name(core::parse_endpoint(address).value(), "localhost").value();
    auto options = core::options_with_server_trust(
        core::default_client_options(std::move(endpoint), std::nullopt),
        core::server_trust::Custom{core::parse_certificate_input(ca).value()});
    options.timeouts.request = {10, 0};
    // Declared after the runtime, so it is destroyed before it on every return path.
    auto direct = runtime->block_on(core::connect_client(flavor.transport(), std::move(options)));
    if (!direct) {
        std::println(stderr, "direct connect: {}", core::fmt_client_error(direct.error()));
        return 1;
    }
    // Resolved once, outside the timed part: the direct GET and SET take the id as an argument and
    // pay no lookup per operation.
    auto namespace_id = core::resolve_selected_namespace(direct->core).block_on(*runtime);
    if (!namespace_id) {
        std::println(stderr, "namespace: {}", core::fmt_client_error(namespace_id.error()));
        return 1;
    }

    // The C client.
    QuorvelinNativeClient* client = bench::connect_native(address, ca, flavor.selector);
    // connect_native has already said why on stderr.
    if (client == nullptr)
        return 1;

    std::println("{}", flavor.name);
    std::println("  {:<4} {:>8} {:>12} {:>12} {:>7}", "op", "size", "direct us", "C us", "ratio");
    int failures = 0;
    {
        // Both sides write this flag and it stays false after the first failure, so it tells that
        // something failed but not which side.
        bool ok = true;
        const auto direct_ping = [&](int n) {
            // One block_on covers the whole batch, so entering the runtime is paid once per round,
            // while the C side makes a full call per operation. The coroutine takes arguments
            // instead of captures because parameters live in its own frame; the reference to the
            // flag stays valid since block_on returns only when the task is done.
            runtime->block_on(
                [](core::ConnectedClient c, int count, bool& good) -> runtime::Task<void> {
                    for (int k = 0; k < count; ++k)
                        good = (co_await core::ping(c.core)).has_value() && good;
                }(*direct, n, ok));
        };
        const auto native_ping = [&](int n) {
            for (int k = 0; k < n; ++k) {
                // The call stands left of &&, so a failure earlier in the run does not
                // short-circuit it: every iteration still does its request and frees its result.
                ok = bench::expect_status(
                         quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_PING, nullptr, 0,
                                                      nullptr, 0, 0, 0, 0),
                         QUORVELIN_RESULT_STATUS_OK) &&
                     ok;
            }
        };
        const Pair ping = measure(quick ? 3 : 9, quick ? 50 : 300, direct_ping, native_ping);
        // A failure does not stop the rounds, and the row is still printed below the message.
        if (!ok) {
            std::println(stderr, "  a PING failed");
            ++failures;
        }
        print_row("PING", "-", ping);
    }
    for (const std::size_t size : {std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
        // Each size has its own item, such as "bench-100", used by both sides.
        const std::string name = "bench-" + std::to_string(size);
        const Bytes id(name.begin(), name.end());
        const core::ItemId item = core::item_id_from_bytes(id).value();
        const Bytes value(size, 'v');
        // Small sizes run 300 operations a round and 1 MiB runs 20; quick mode divides by ten,
        // leaving 30 and 2, so the division in measure never meets zero.
        const int iterations = (size >= (1u << 20) ? 20 : 300) / (quick ? 10 : 1);
        const int rounds = quick ? 3 : 9;
        bool ok = true;

        const auto direct_set = [&](int n) {
            runtime->block_on([](core::ConnectedClient c, core::NamespaceId ns, core::ItemId i,
                                 const Bytes& v, int count, bool& good) -> runtime::Task<void> {
                for (int k = 0; k < count; ++k) {
                    auto done = co_await core::set(
                        c.core, ns, i, core::BudgetedValue{.bytes = v, .reservation = {}}, {});
                    good = good && done.has_value();
                }
            }(*direct, *namespace_id, item, value, n, ok));
        };
        const auto direct_get = [&](int n) {
            runtime->block_on([](core::ConnectedClient c, core::NamespaceId ns, core::ItemId i,
                                 int count, bool& good) -> runtime::Task<void> {
                for (int k = 0; k < count; ++k) {
                    auto found = co_await core::get(c.core, ns, i);
                    // The outer has_value is the request's success, the inner one whether an item
                    // was found; a missing item counts as a failure.
                    good = good && found.has_value() && found->has_value();
                }
            }(*direct, *namespace_id, item, n, ok));
        };
        const auto native_set = [&](int n) {
            for (int k = 0; k < n; ++k) {
                // A successful SET answers with a mutation outcome record, not with the OK status
                // that GET and PING expect.
                ok = bench::expect_status(quorvelin_client_execute_raw(
                                              client, QUORVELIN_OPERATION_SET, id.data(), id.size(),
                                              value.data(), value.size(), 0, 0, 0),
                                          QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME) &&
                     ok;
            }
        };
        const auto native_get = [&](int n) {
            for (int k = 0; k < n; ++k) {
                ok = bench::expect_status(
                         quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_GET, id.data(),
                                                      id.size(), nullptr, 0, 0, 0, 0),
                         QUORVELIN_RESULT_STATUS_OK) &&
                     ok;
            }
        };

        // SET has to be measured first, since it stores the item that the GETs must find; the rows
        // are then printed the other way round.
        const Pair set = measure(rounds, iterations, direct_set, native_set);
        const Pair get = measure(rounds, iterations, direct_get, native_get);
        if (!ok) {
            std::println(stderr, "  an operation failed at {} bytes", size);
            ++failures;
        }
        for (const auto& [op, pair] : {std::pair{"GET", get}, std::pair{"SET", set}})
            print_row(op, std::to_string(size), pair);
    }
    // All earlier returns happen before this client exists, so this is the one place that has to
    // free it.
    quorvelin_client_free(client);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    if (!quorvelin::bench::parse_arguments(argc, argv, "[--quick]", {{"--quick", &quick}}))
        return 2;
    auto server = testserver::TestServer::start();
    if (!server) {
        std::println(stderr, "test server: {}", server.error());
        return 1;
    }
    // One server, and so one certificate, serves both flavors; only the port differs.
    const Bytes ca = bench::read_file((*server)->ca_path());
    std::println(
        "C interface (quorvelin_client_execute_raw) against the direct round trip; "
        "ratio = C / direct, lower is better (goal: <= 1.15 for PING and a 100 B GET)");
    // A flavor that fails to connect adds to the count and the next one still runs.
    int failures = 0;
    for (const bench::NativeFlavor& flavor : kFlavors)
        failures += run_flavor(flavor, **server, ca, quick);
    (*server)->stop();
    // Reduced to 0 or 1 instead of returning the count; 2 is kept for bad arguments.
    return failures == 0 ? 0 : 1;
}
