// Throughput of asynchronous GETs through the C interface with 1, 16 and 64 requests in
// flight, against the synchronous round trip of the same transport in the same run; a
// client of each worker transport (QUIC on the completion runtime, TLS over TCP on the
// readiness runtime) talks to the in-process test server on loopback.
//
// Prints requests per second and the ratio asynchronous / synchronous (higher is better).
// On QUIC it then sets 64 asynchronous GETs in flight beside 64 GETs in flight awaited
// directly on a core client of the worker's transport and runtime, rounds alternating, and
// prints the ratio C interface / direct (higher is better; the goal is at least 0.8), and the
// CPU per request of the client's threads each way with its ratio (lower is better), and the C
// interface's calling thread alone: its CPU and context switches per request; then, over all
// rounds, each side's threads by role (caller, worker, the rest) per request: CPU split into
// user and system time, sleeps (voluntary switches: one wake-up each), preemptions, minor page
// faults, and with `--syscall-event ID` system calls by kind (ID is the raw_syscalls:sys_enter
// tracepoint's number: `$(cat /sys/kernel/tracing/events/raw_syscalls/sys_enter/id)`).
// Then, on a fresh client of each transport (max_in_flight 64), synchronous GETs before and
// after one burst of 64 pipelined GETs (medians of rounds): time per request and the ratio
// after / before (lower is better, 1 at best): streams a burst leaves open cost nothing.
// Usage: native_async_bench [requests per measurement, default 20000] [--compare]
//        [--syscall-event ID]
// (--compare: only the 64-in-flight comparison with the core client, for profiling)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_arguments.hpp"
#include "bench_median.hpp"
#include "client_thread_cpu.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/testserver/server.hpp"
#include "thread_accounts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr std::uint64_t kForever = ~std::uint64_t{0};
const std::string kKey = "bench-item";

const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The records are read in place, as the result accessors would read them.
using Record = std::unique_ptr<QuorvelinNativeResult>;

// Frees a record; false (with a message) unless it is a found value.
bool found(QuorvelinNativeResult* raw) {
    const Record result(raw);
    const bool ok =
        result->status == QUORVELIN_RESULT_STATUS_OK && result->kind == QUORVELIN_RESULT_KIND_VALUE;
    if (!ok) {
        const std::string text(result->data.begin(), result->data.end());
        std::fprintf(stderr, "unexpected record: %s\n", text.c_str());
    }
    return ok;
}

QuorvelinNativeResult* sync_get(QuorvelinNativeClient* client) {
    return quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_GET, bytes(kKey), kKey.size(),
                                        nullptr, 0, 0, 0, 0);
}

// Requests per second of `requests` synchronous GETs.
double synchronous(QuorvelinNativeClient* client, int requests) {
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        if (!found(sync_get(client)))
            std::exit(1);
    }
    return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests per second of `requests` asynchronous GETs, `in_flight` at a time.
double asynchronous(QuorvelinNativeClient* client, int requests, std::size_t in_flight) {
    std::deque<QuorvelinNativeRequest*> window;
    auto collect = [&] {
        QuorvelinNativeRequest* oldest = window.front();
        window.pop_front();
        const bool ok = found(quorvelin_client_request_wait(oldest, kForever));
        quorvelin_client_request_free(oldest);
        if (!ok)
            std::exit(1);
    };
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        if (window.size() == in_flight)
            collect();
        window.push_back(quorvelin_client_execute_raw_async(
            client, QUORVELIN_OPERATION_GET, bytes(kKey), kKey.size(), nullptr, 0, 0, 0, 0));
    }
    while (!window.empty())
        collect();
    return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- 64 in flight through the C interface against 64 in flight on a core client ---------

using namespace quorvelin;
constexpr std::size_t kCoreInFlight = 64;
constexpr int kCompareRounds = 7;

using bench::median;

struct DirectClient {
    std::unique_ptr<runtime::CompletionRuntime> runtime;
    core::ConnectedClient client;
    core::NamespaceId namespace_id = 0;
};

// Connected as the worker connects its QUIC client: same transport, runtime and limits.
std::optional<DirectClient> connect_direct(const std::string& address, const std::string& ca) {
    auto runtime = runtime::CompletionRuntime::create();
    if (!runtime)
        return std::nullopt;
    auto endpoint =
        core::endpoint_with_server_name(core::parse_endpoint(address).value(), "localhost").value();
    auto options = core::options_with_server_trust(
        core::default_client_options(std::move(endpoint), std::nullopt),
        core::server_trust::Custom{
            core::parse_certificate_input(std::span(bytes(ca), ca.size())).value()});
    options.timeouts.request = {10, 0};
    options.max_in_flight = 256;
    auto connected = (*runtime)->block_on(core::connect_client(
        std::make_shared<core::QuicCompletionTransport>(core::quic_engine_from_environment()),
        std::move(options)));
    if (!connected)
        return std::nullopt;
    auto namespace_id = core::resolve_selected_namespace(connected->core).block_on(**runtime);
    if (!namespace_id)
        return std::nullopt;
    return DirectClient{std::move(*runtime), std::move(*connected), *namespace_id};
}

struct Share {
    int left = 0;
    bool ok = true;
    runtime::Notify done;
};

runtime::Task<void> get_share(core::ConnectedClient client, core::NamespaceId namespace_id,
                              core::ItemId item, int count, Share& share) {
    for (int k = 0; k < count; ++k) {
        auto found = co_await core::get(client.core, namespace_id, item);
        share.ok = share.ok && found.has_value() && found->has_value();
    }
    if (--share.left == 0)
        share.done.notify_one();
}

runtime::Task<void> all_shares(DirectClient& direct, core::ItemId item, int requests,
                               Share& share) {
    share.left = static_cast<int>(kCoreInFlight);
    for (std::size_t task = 0; task < kCoreInFlight; ++task) {
        direct.runtime->spawn(get_share(direct.client, direct.namespace_id, item,
                                        requests / static_cast<int>(kCoreInFlight), share));
    }
    co_await share.done.notified();
}

// Requests per second of `requests` GETs, 64 tasks each awaiting its share in turn.
double direct_in_flight(DirectClient& direct, int requests) {
    const core::ItemId item = core::item_id_from_bytes(std::span(bytes(kKey), kKey.size())).value();
    Share share;
    const auto start = Clock::now();
    direct.runtime->block_on(all_shares(direct, item, requests, share));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!share.ok) {
        std::fprintf(stderr, "a direct GET failed\n");
        std::exit(1);
    }
    return requests / elapsed;
}

// One side's threads by role over all rounds, per request.
void print_accounts(const char* side, const bench::RoleAccounts& roles, double requests,
                    bool syscalls) {
    constexpr const char* kRoles[] = {"caller", "worker", "other"};
    for (std::size_t role = 0; role < bench::kThreadRoles; ++role) {
        const bench::ThreadAccount& a = roles[role];
        if (role != 0 && a.cpu_seconds == 0)
            continue;
        std::printf("%-6s %-7s %8.2f %8.2f %8.2f %8.3f %8.3f %8.3f", side, kRoles[role],
                    a.cpu_seconds / requests * 1e6, a.user_seconds / requests * 1e6,
                    a.system_seconds / requests * 1e6, static_cast<double>(a.voluntary) / requests,
                    static_cast<double>(a.involuntary) / requests,
                    static_cast<double>(a.faults) / requests);
        if (syscalls) {
            std::uint64_t listed = 0;
            for (std::size_t kind = 0; kind < bench::kSyscallKinds.size(); ++kind) {
                listed += a.syscalls[kind];
                std::printf(" %8.3f", static_cast<double>(a.syscalls[kind]) / requests);
            }
            const std::uint64_t total = a.syscalls.back();
            std::printf(" %8.3f %8.3f", static_cast<double>(total - listed) / requests,
                        static_cast<double>(total) / requests);
        }
        std::printf("\n");
    }
}

void compare_with_core(QuorvelinNativeClient* client, const std::string& address,
                       const std::string& ca, int requests,
                       std::optional<std::uint64_t> syscall_event) {
    auto direct = connect_direct(address, ca);
    if (!direct) {
        std::fprintf(stderr, "direct QUIC client: connect failed\n");
        std::exit(1);
    }
    requests -= requests % static_cast<int>(kCoreInFlight);
    (void)direct_in_flight(*direct, requests / 10 + static_cast<int>(kCoreInFlight));
    // Each round's two sides run back to back, so their ratio sees the same load. CPU per
    // request counts the client's threads only (the caller, the worker, blocking pools).
    std::vector<double> core_rates;
    std::vector<double> native_rates;
    std::vector<double> ratios;
    std::vector<double> core_cpu;
    std::vector<double> native_cpu;
    std::vector<double> cpu_ratios;
    // The C interface's calling thread alone: its CPU and context switches per request.
    std::vector<double> caller_cpu;
    std::vector<double> caller_switches;
    std::vector<double> core_switches;
    std::vector<double> native_switches;
    bench::RoleAccounts core_accounts{};
    bench::RoleAccounts native_accounts{};
    bool syscalls_counted = syscall_event.has_value();
    const auto side = [&, requests](std::vector<double>& rates, std::vector<double>& cpu,
                                    std::vector<double>& switches, bench::RoleAccounts& totals,
                                    auto measure) {
        bench::ThreadAccounts accounts(syscall_event);
        syscalls_counted = syscalls_counted && accounts.counting();
        const bench::ThreadCost before = bench::client_thread_cost();
        rates.push_back(measure());
        const bench::ThreadCost cost = bench::client_thread_cost() - before;
        const bench::RoleAccounts spent = accounts.finish();
        for (std::size_t role = 0; role < bench::kThreadRoles; ++role)
            totals[role] += spent[role];
        cpu.push_back(cost.cpu_seconds / requests);
        switches.push_back(static_cast<double>(cost.switches) / requests);
    };
    const auto core_side = [&] {
        side(core_rates, core_cpu, core_switches, core_accounts,
             [&] { return direct_in_flight(*direct, requests); });
    };
    const auto native_side = [&] {
        const bench::ThreadCost before = bench::calling_thread_cost();
        side(native_rates, native_cpu, native_switches, native_accounts,
             [&] { return asynchronous(client, requests, kCoreInFlight); });
        const bench::ThreadCost caller = bench::calling_thread_cost() - before;
        caller_cpu.push_back(caller.cpu_seconds / requests);
        caller_switches.push_back(static_cast<double>(caller.switches) / requests);
    };
    for (int round = 0; round < kCompareRounds; ++round) {
        if (round % 2 == 0) {
            core_side();
            native_side();
        } else {
            native_side();
            core_side();
        }
        ratios.push_back(native_rates.back() / core_rates.back());
        cpu_ratios.push_back(native_cpu.back() / core_cpu.back());
    }
    std::printf("\n%-14s %-12s %12s %12s %8s %12s %12s %8s   (medians of %d rounds)\n", "transport",
                "in flight", "core req/s", "C req/s", "C / core", "core CPU us", "C CPU us",
                "C / core", kCompareRounds);
    std::printf("%-14s %-12zu %12.0f %12.0f %8.2f %12.2f %12.2f %8.2f\n", "QUIC", kCoreInFlight,
                median(core_rates), median(native_rates), median(ratios), median(core_cpu) * 1e6,
                median(native_cpu) * 1e6, median(cpu_ratios));
    std::printf("%-14s %-12s %14s %14s %14s %16s\n", "", "", "C caller us", "switches core",
                "switches C", "switches caller");
    std::printf("%-14s %-12s %14.2f %14.3f %14.3f %16.3f\n", "", "per request",
                median(caller_cpu) * 1e6, median(core_switches), median(native_switches),
                median(caller_switches));

    std::printf("\nper request, all %d rounds by thread\n%-6s %-7s %8s %8s %8s %8s %8s %8s",
                kCompareRounds, "side", "thread", "CPU us", "user us", "sys us", "sleeps",
                "preempt", "faults");
    if (syscalls_counted) {
        for (const bench::SyscallKind& kind : bench::kSyscallKinds)
            std::printf(" %8s", kind.name);
        std::printf(" %8s %8s", "other", "syscalls");
    }
    std::printf("\n");
    const double all = static_cast<double>(requests) * kCompareRounds;
    print_accounts("core", core_accounts, all, syscalls_counted);
    print_accounts("C", native_accounts, all, syscalls_counted);
}

template <class Measure>
double best_of(Measure measure) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round)
        best = std::max(best, measure());
    return best;
}

template <class Measure>
double median_of(int rounds, Measure measure) {
    std::vector<double> rates;
    for (int round = 0; round < rounds; ++round)
        rates.push_back(measure());
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

struct Transport {
    const char* name;
    std::uint32_t selector;
    std::uint16_t port;
};

// A client with one item stored, or nullptr (with a message).
QuorvelinNativeClient* connect(const Transport& transport, const std::string& ca,
                               std::uint64_t max_in_flight) {
    const std::string address = "127.0.0.1:" + std::to_string(transport.port);
    const std::string server_name = "localhost";
    QuorvelinNativeConnectOptions options{};
    options.address = bytes(address);
    options.address_len = address.size();
    options.server_name = bytes(server_name);
    options.server_name_len = server_name.size();
    options.certificate = bytes(ca);
    options.certificate_len = ca.size();
    options.connect_timeout_ms = 10'000;
    options.request_timeout_ms = 10'000;
    options.max_in_flight = max_in_flight;
    const Record connected(quorvelin_client_connect_transport(&options, transport.selector));
    QuorvelinNativeClient* client = connected->client.release();
    if (client == nullptr) {
        std::fprintf(stderr, "%s: connect failed\n", transport.name);
        return nullptr;
    }
    Record(quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_SET, bytes(kKey), kKey.size(),
                                        bytes(kKey), kKey.size(), 0, 0, 0));
    return client;
}

// Synchronous GETs on a fresh client before and after one burst of 64 pipelined GETs.
bool burst_rows(const Transport& transport, const std::string& ca, int requests) {
    constexpr std::size_t kBurst = 64;
    constexpr int kBurstRounds = 5;
    QuorvelinNativeClient* client = connect(transport, ca, kBurst);
    if (client == nullptr)
        return false;
    (void)synchronous(client, requests / 10 + 1);
    const double before = median_of(kBurstRounds, [&] { return synchronous(client, requests); });
    (void)asynchronous(client, static_cast<int>(kBurst), kBurst);
    const double after = median_of(kBurstRounds, [&] { return synchronous(client, requests); });
    std::printf("%-14s %-18s %10.1f %12.0f\n", transport.name, "sync before burst", 1e6 / before,
                before);
    std::printf("%-14s %-18s %10.1f %12.0f %8.2f\n", transport.name, "sync after burst",
                1e6 / after, after, before / after);
    quorvelin_client_free(client);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 20'000;
    bool compare_only = false;
    int syscall_event_id = 0;
    if (!quorvelin::bench::parse_arguments(argc, argv,
                                           "[REQUESTS] [--compare] [--syscall-event ID]",
                                           {{"REQUESTS", &requests},
                                            {"--compare", &compare_only},
                                            {"--syscall-event", &syscall_event_id}}))
        return 2;
    // Counted only when asked: the tracepoint adds to every system call of the timed runs.
    const std::optional<std::uint64_t> syscall_event =
        syscall_event_id > 0 ? std::optional<std::uint64_t>(syscall_event_id) : std::nullopt;
    auto server = quorvelin::testserver::TestServer::start();
    if (!server) {
        std::fprintf(stderr, "test server: %s\n", server.error().c_str());
        return 1;
    }
    std::ifstream in((*server)->ca_path(), std::ios::binary);
    const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::printf("%-14s %-12s %12s %8s\n", "transport", "mode", "requests/s", "ratio");
    const Transport transports[] = {
        {"QUIC", QUORVELIN_TRANSPORT_QUIC, (*server)->quic_port()},
        {"TLS over TCP", QUORVELIN_TRANSPORT_TLS_OVER_TCP, (*server)->tcp_port()},
    };
    for (const auto& transport : transports) {
        QuorvelinNativeClient* client = connect(transport, ca, 0);
        if (client == nullptr)
            return 1;
        // Warm the connection and the lanes before measuring.
        (void)asynchronous(client, requests / 10 + 1, 64);
        if (compare_only) {
            if (transport.selector == QUORVELIN_TRANSPORT_QUIC)
                compare_with_core(client, "127.0.0.1:" + std::to_string(transport.port), ca,
                                  requests, syscall_event);
            quorvelin_client_free(client);
            continue;
        }

        const double reference = best_of([&] { return synchronous(client, requests); });
        std::printf("%-14s %-12s %12.0f %8s\n", transport.name, "synchronous", reference, "1.00");
        for (const std::size_t in_flight : {1u, 16u, 64u}) {
            const double rate = best_of([&] { return asynchronous(client, requests, in_flight); });
            const std::string mode = "async x" + std::to_string(in_flight);
            std::printf("%-14s %-12s %12.0f %8.2f\n", transport.name, mode.c_str(), rate,
                        rate / reference);
        }
        if (transport.selector == QUORVELIN_TRANSPORT_QUIC)
            compare_with_core(client, "127.0.0.1:" + std::to_string(transport.port), ca, requests,
                              syscall_event);
        quorvelin_client_free(client);
    }
    if (compare_only) {
        (*server)->stop();
        return 0;
    }
    std::printf("\n%-14s %-18s %10s %12s %8s\n", "transport", "mode", "us/request", "requests/s",
                "after/before");
    for (const auto& transport : transports) {
        if (!burst_rows(transport, ca, requests / 4))
            return 1;
    }
    (*server)->stop();
    return 0;
}
