// Request round trips through the whole client core against plain blocking OpenSSL
// clients (raw_openssl_client.c) sending the same bytes to the same in-process test
// server, in the same run: PING, GET of a 100-byte value, and SET and GET of a 1 MiB
// value, on TLS over TCP and on
// QUIC with each runtime. Rounds of
// ours and of the reference alternate; each row prints the medians of the rounds: wall
// time per request, the ratio ours / reference (lower is better for us), and the
// calling thread's CPU time per request (the server runs on its own threads).
// A second table: PINGs on fresh clients (max_in_flight 64) before and after one burst of
// 64 concurrent PINGs, medians of alternating rounds, and the ratio after / before (lower
// is better, 1 at best): the streams a burst leaves open must cost nothing later.
// With `--syscall-event ID` (the raw_syscalls:sys_enter tracepoint's number, for a build
// root without tracefs), a third table: system calls per request of the client's threads.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_arguments.hpp"
#include "bench_clients.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/runtime/async_queue.hpp"
#include "raw_reference.hpp"
#include "thread_syscalls.hpp"

namespace {

using namespace quorvelin;
using Bytes = std::vector<std::uint8_t>;

double seconds_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Sample {
    double wall_us = 0;  // per request
    double cpu_us = 0;
    double syscalls = 0;  // per request; 0 when not counted
};

// Set by `--syscall-event ID` or found in tracefs; none: system calls are not counted.
std::optional<std::uint64_t> g_syscall_event;

// Runs `batch` (which performs `requests` requests and tells whether all succeeded) and
// returns the cost per request; nothing when a request failed.
std::optional<Sample> measure(int requests, const std::function<bool(int)>& batch) {
    bench::ThreadSyscalls syscalls(g_syscall_event);
    const double wall = seconds_of(CLOCK_MONOTONIC);
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    if (!batch(requests)) {
        return std::nullopt;
    }
    Sample sample{(seconds_of(CLOCK_MONOTONIC) - wall) * 1e6 / requests,
                  (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / requests};
    sample.syscalls = static_cast<double>(syscalls.total().value_or(0)) / requests;
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of one field of the samples.
double pick(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) {
        values.push_back(sample.*field);
    }
    return median(values);
}

using bench::frame_bytes;
using bench::frame_length;
using bench::raw_connect;
using bench::RawPtr;

// The reference's batch: the same request bytes, one response frame each.
std::function<bool(int)> raw_batch(raw_client* client, Bytes request, std::size_t capacity) {
    return [client, request = std::move(request), response = Bytes(capacity)](int n) mutable {
        for (int i = 0; i < n; ++i) {
            if (raw_client_round_trip(client, request.data(), request.size(), frame_length,
                                      response.data(), response.size()) == 0) {
                return false;
            }
        }
        return true;
    };
}

template <class Flavor>
std::function<bool(int)> ping_batch(bench::ConnectedClient<Flavor>& client) {
    return [&client](int n) {
        return client.runtime->block_on(
            [](std::shared_ptr<core::ClientCore> core, int count) -> runtime::Task<bool> {
                for (int i = 0; i < count; ++i) {
                    auto elapsed = co_await core::ping(core);
                    if (!elapsed) {
                        std::fprintf(stderr, "ping: %s\n",
                                     core::fmt_client_error(elapsed.error()).c_str());
                        co_return false;
                    }
                }
                co_return true;
            }(client.core, n));
    };
}

std::expected<void, core::ClientError> accept_any(protocol::ResponseFrame,
                                                  core::RequestBudgetReservation) {
    return {};
}

// Ours: `make()` builds each request anew, as a caller would.
template <class Flavor>
std::function<bool(int)> request_batch(bench::ConnectedClient<Flavor>& client,
                                       std::function<core::RequestRecord()> make) {
    return [&client, make = std::move(make)](int n) {
        return client.runtime->block_on(
            [](std::shared_ptr<core::ClientCore> core, int count,
               const std::function<core::RequestRecord()>& next) -> runtime::Task<bool> {
                for (int i = 0; i < count; ++i) {
                    auto done = co_await core::execute_request(core, next(), accept_any);
                    if (!done) {
                        std::fprintf(stderr, "request: %s\n",
                                     core::fmt_client_error(done.error()).c_str());
                        co_return false;
                    }
                }
                co_return true;
            }(client.core, n, make));
    };
}

// `count` PINGs at once, each on its own lane.
template <class Flavor>
bool ping_burst(bench::ConnectedClient<Flavor>& client, std::size_t count) {
    return client.runtime->block_on(
        [](std::shared_ptr<core::ClientCore> core, std::size_t n) -> runtime::Task<bool> {
            runtime::AsyncQueue<bool> done(n);
            for (std::size_t i = 0; i < n; ++i) {
                runtime::current_scheduler().spawn(
                    [](std::shared_ptr<core::ClientCore> pinged,
                       runtime::AsyncQueue<bool>& results) -> runtime::Task<void> {
                        auto elapsed = co_await core::ping(pinged);
                        [[maybe_unused]] auto offered = results.try_offer(elapsed.has_value());
                    }(core, done));
            }
            bool all = true;
            for (std::size_t i = 0; i < n; ++i) {
                auto result = co_await done.receive();
                all = all && result && *result;
            }
            co_return all;
        }(client.core, count));
}

struct BurstRow {
    std::string transport;
    std::function<bool(int)> pings;
    std::function<bool()> burst;
    std::vector<Sample> before;
    std::vector<Sample> after;
    bool failed = false;
};

template <class Flavor>
BurstRow burst_row(bench::ConnectedClient<Flavor>& client, std::size_t burst) {
    BurstRow made;
    made.transport = Flavor::name;
    made.pings = ping_batch(client);
    made.burst = [&client, burst] { return ping_burst(client, burst); };
    return made;
}

// Rounds of PINGs alternate between the rows, all before every row's burst, then all after.
void measure_bursts(std::vector<BurstRow>& rows, int rounds, int requests) {
    for (BurstRow& row : rows) {
        row.failed = !row.pings(requests / 10 + 1);
    }
    auto sample_all = [&](std::vector<Sample> BurstRow::*samples) {
        for (int round = 0; round < rounds; ++round) {
            for (BurstRow& row : rows) {
                auto sample = row.failed ? std::nullopt : measure(requests, row.pings);
                row.failed = !sample;
                if (sample) {
                    (row.*samples).push_back(*sample);
                }
            }
        }
    };
    sample_all(&BurstRow::before);
    for (BurstRow& row : rows) {
        row.failed = row.failed || !row.burst();
    }
    sample_all(&BurstRow::after);
}

void print(const std::vector<BurstRow>& rows, std::size_t burst) {
    std::printf("\nPING before and after one burst of %zu, medians\n", burst);
    std::printf(
        "| transport                | before us | after us | after/before | before CPU us | after "
        "CPU us |\n");
    std::printf(
        "|--------------------------|----------:|---------:|-------------:|--------------:|------"
        "-------:|\n");
    for (const BurstRow& row : rows) {
        if (row.failed) {
            std::printf("| %-24s | failed |\n", row.transport.c_str());
            continue;
        }
        const double before = pick(row.before, &Sample::wall_us);
        const double after = pick(row.after, &Sample::wall_us);
        std::printf("| %-24s | %9.1f | %8.1f | %12.2f | %13.1f | %12.1f |\n", row.transport.c_str(),
                    before, after, after / before, pick(row.before, &Sample::cpu_us),
                    pick(row.after, &Sample::cpu_us));
    }
}

struct Row {
    std::string transport;
    std::string operation;
    int requests = 0;
    std::function<bool(int)> ours;
    std::function<bool(int)> reference;
    std::vector<Sample> ours_samples;
    std::vector<Sample> reference_samples;
    bool failed = false;
};

Row row(std::string transport, std::string operation, int requests, std::function<bool(int)> ours,
        std::function<bool(int)> reference) {
    Row made;
    made.transport = std::move(transport);
    made.operation = std::move(operation);
    made.requests = requests;
    made.ours = std::move(ours);
    made.reference = std::move(reference);
    return made;
}

void print(const std::vector<Row>& rows) {
    std::printf(
        "| transport                | request   |  ours us |   raw us | ratio | ours CPU us "
        "| raw CPU us | ours MiB/s | raw MiB/s |\n");
    std::printf(
        "|--------------------------|-----------|---------:|---------:|------:|------------:"
        "|-----------:|-----------:|----------:|\n");
    for (const Row& row : rows) {
        if (row.failed || row.ours_samples.empty()) {
            std::printf("| %-24s | %-9s | failed |\n", row.transport.c_str(),
                        row.operation.c_str());
            continue;
        }
        const double ours = pick(row.ours_samples, &Sample::wall_us);
        const double raw = pick(row.reference_samples, &Sample::wall_us);
        // The 1 MiB rows: one MiB per request.
        const bool bulk = row.operation.find("MiB") != std::string::npos;
        std::printf("| %-24s | %-9s | %8.1f | %8.1f | %5.2f | %11.1f | %10.1f |",
                    row.transport.c_str(), row.operation.c_str(), ours, raw, ours / raw,
                    pick(row.ours_samples, &Sample::cpu_us),
                    pick(row.reference_samples, &Sample::cpu_us));
        if (bulk) {
            std::printf(" %10.0f | %9.0f |\n", 1e6 / ours, 1e6 / raw);
        } else {
            std::printf("          - |         - |\n");
        }
    }
}

void print_syscalls(const std::vector<Row>& rows) {
    std::printf("\nSystem calls per request of the client's threads, medians\n");
    std::printf("| transport                | request   |  ours |   raw |\n");
    std::printf("|--------------------------|-----------|------:|------:|\n");
    for (const Row& row : rows) {
        if (row.failed || row.ours_samples.empty()) {
            continue;
        }
        std::printf("| %-24s | %-9s | %5.2f | %5.2f |\n", row.transport.c_str(),
                    row.operation.c_str(), pick(row.ours_samples, &Sample::syscalls),
                    pick(row.reference_samples, &Sample::syscalls));
    }
}

void print_load() {
    char load[128] = "?";
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(load, sizeof load, file) == nullptr) {
            std::strcpy(load, "?");
        }
        std::fclose(file);
    }
    std::printf("load average: %s", load);
}

}  // namespace

int main(int argc, char** argv) {
    // Many short rounds: on a shared machine the load shifts within seconds.
    int rounds = 15;
    int ping_requests = 500;
    int bulk_requests = 8;
    std::string_view only;  // rows whose "transport request" contains this
    bool quick = false;
    int given_rounds = 0;
    int given_requests = 0;
    int syscall_event = 0;
    if (!quorvelin::bench::parse_arguments(
            argc, argv, "[--quick] [--rounds N] [--requests N] [--only TEXT] [--syscall-event ID]",
            {{"--quick", &quick},
             {"--rounds", &given_rounds},
             {"--requests", &given_requests},
             {"--only", &only},
             {"--syscall-event", &syscall_event}}))
        return 2;
    g_syscall_event = bench::syscall_tracepoint(
        syscall_event > 0 ? std::optional<std::uint64_t>(syscall_event) : std::nullopt);
    if (quick) {
        rounds = 3;
        ping_requests = 300;
        bulk_requests = 4;
    }
    // Given counts win over --quick's, wherever they stand.
    rounds = given_rounds > 0 ? given_rounds : rounds;
    ping_requests = given_requests > 0 ? given_requests : ping_requests;
    auto started = testserver::TestServer::start();
    if (!started) {
        std::fprintf(stderr, "test server: %s\n", started.error().c_str());
        return 1;
    }
    testserver::TestServer& server = **started;

    bench::ConnectedClient<bench::TlsOverTcp> tls(server);
    bench::ConnectedClient<bench::QuicReadiness> quic_readiness(server);
    bench::ConnectedClient<bench::QuicCompletion> quic_completion(server);
    for (const std::string* failure :
         {&tls.failure, &quic_readiness.failure, &quic_completion.failure}) {
        if (!failure->empty()) {
            std::fprintf(stderr, "client: %s\n", failure->c_str());
            return 1;
        }
    }
    RawPtr raw_tls = raw_connect(RAW_TLS_OVER_TCP, server);
    RawPtr raw_quic = raw_connect(RAW_QUIC, server);
    if (!raw_tls || !raw_quic) {
        return 1;
    }

    const Bytes ping = frame_bytes(core::build_ping_request());
    constexpr std::size_t kPingResponseCapacity = 256;
    std::vector<Row> rows;
    rows.push_back(row(bench::TlsOverTcp::name, "PING", ping_requests, ping_batch(tls),
                       raw_batch(raw_tls.get(), ping, kPingResponseCapacity)));
    rows.push_back(row(bench::QuicReadiness::name, "PING", ping_requests,
                       ping_batch(quic_readiness),
                       raw_batch(raw_quic.get(), ping, kPingResponseCapacity)));
    rows.push_back(row(bench::QuicCompletion::name, "PING", ping_requests,
                       ping_batch(quic_completion),
                       raw_batch(raw_quic.get(), ping, kPingResponseCapacity)));

    // The GET and SET rows: a namespace (the server's first gets ID 1), one item of 1 MiB
    // and one of 100 bytes in it.
    const Bytes item{'b', 'e', 'n', 'c', 'h'};
    const Bytes small_item{'s', 'm', 'a', 'l', 'l'};
    const Bytes value(std::size_t{1} << 20, 'v');
    const Bytes small_value(100, 's');
    auto item_id = [&item] { return protocol::wire_item_id_from_bytes(item).value(); };
    auto small_id = [&small_item] { return protocol::wire_item_id_from_bytes(small_item).value(); };
    auto set = [&] {
        return core::build_set_request(1, item_id(), core::SetOptions{}, value).value();
    };
    auto get = [&] { return core::build_get_request(1, item_id()).value(); };
    auto get_small = [&] { return core::build_get_request(1, small_id()).value(); };
    std::vector<std::uint8_t> response(value.size() + 1024);
    for (const Bytes& setup :
         {frame_bytes(
              core::build_namespace_open_request(item, true, core::NamespacePolicy{}).value()),
          frame_bytes(set()),
          frame_bytes(
              core::build_set_request(1, small_id(), core::SetOptions{}, small_value).value())}) {
        if (raw_client_round_trip(raw_tls.get(), setup.data(), setup.size(), frame_length,
                                  response.data(), response.size()) == 0) {
            std::fprintf(stderr, "could not store the 1 MiB item\n");
            return 1;
        }
    }
    const Bytes set_bytes = frame_bytes(set());
    const Bytes get_bytes = frame_bytes(get());
    const Bytes get_small_bytes = frame_bytes(get_small());
    constexpr std::size_t kSetResponseCapacity = 4096;
    const std::size_t get_capacity = response.size();
    // One row per transport; both QUIC rows measure against the one raw QUIC client.
    auto transport_rows = [&](const char* operation, int requests, const auto& make,
                              const Bytes& bytes, std::size_t capacity) {
        rows.push_back(row(bench::TlsOverTcp::name, operation, requests, request_batch(tls, make),
                           raw_batch(raw_tls.get(), bytes, capacity)));
        rows.push_back(row(bench::QuicReadiness::name, operation, requests,
                           request_batch(quic_readiness, make),
                           raw_batch(raw_quic.get(), bytes, capacity)));
        rows.push_back(row(bench::QuicCompletion::name, operation, requests,
                           request_batch(quic_completion, make),
                           raw_batch(raw_quic.get(), bytes, capacity)));
    };
    transport_rows("GET 100 B", ping_requests, get_small, get_small_bytes, kSetResponseCapacity);
    transport_rows("SET 1 MiB", bulk_requests, set, set_bytes, kSetResponseCapacity);
    transport_rows("GET 1 MiB", bulk_requests, get, get_bytes, get_capacity);

    std::erase_if(rows, [only](const Row& candidate) {
        return (candidate.transport + " " + candidate.operation).find(only) == std::string::npos;
    });
    // One warm-up batch each, then alternating rounds; which side goes first alternates too.
    for (Row& row : rows) {
        row.failed = !row.ours(row.requests / 10 + 1) || !row.reference(row.requests / 10 + 1);
    }
    for (int round = 0; round < rounds; ++round) {
        for (Row& row : rows) {
            if (row.failed) {
                continue;
            }
            const bool ours_first = round % 2 == 0;
            for (int side = 0; side < 2 && !row.failed; ++side) {
                const bool ours = (side == 0) == ours_first;
                auto sample = measure(row.requests, ours ? row.ours : row.reference);
                if (!sample) {
                    row.failed = true;
                } else {
                    (ours ? row.ours_samples : row.reference_samples).push_back(*sample);
                }
            }
        }
    }
    std::printf("%d rounds of %d PINGs or 100 B GETs and %d 1 MiB requests per row, medians\n",
                rounds, ping_requests, bulk_requests);
    print(rows);
    if (g_syscall_event) {
        print_syscalls(rows);
    }

    // Fresh clients that may open as many streams as the burst has requests.
    constexpr std::size_t kBurst = 64;
    bench::ConnectedClient<bench::TlsOverTcp> tls_wide(server, kBurst);
    bench::ConnectedClient<bench::QuicReadiness> quic_readiness_wide(server, kBurst);
    bench::ConnectedClient<bench::QuicCompletion> quic_completion_wide(server, kBurst);
    std::vector<BurstRow> burst_rows;
    burst_rows.push_back(burst_row(tls_wide, kBurst));
    burst_rows.push_back(burst_row(quic_readiness_wide, kBurst));
    burst_rows.push_back(burst_row(quic_completion_wide, kBurst));
    std::erase_if(burst_rows, [only](const BurstRow& candidate) {
        return (candidate.transport + " PING burst").find(only) == std::string::npos;
    });
    measure_bursts(burst_rows, rounds, ping_requests);
    if (!burst_rows.empty()) {
        print(burst_rows, kBurst);
    }
    print_load();
    server.stop();
    return 0;
}
