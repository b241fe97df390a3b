// The resident memory of many idle clients of the C interface, each after one burst of
// asynchronous requests: what a process that keeps clients for later pays while they sit.
// Usage: idle_clients_memory_bench [--clients N (100)] [--idle-seconds N (3)] [--only quic|tls]
//                                  [--quic-port N --tcp-port N --ca FILE]
// For each worker transport it prints what each idle connected client past the first adds to
// the resident memory, and where (thread stacks, the allocator's arenas, rings, ...); then
// VmRSS (from /proc/self/status) with the clients connected, right after their bursts, and
// after the idle wait, and the growth per client.
// The test server runs in the same process, so its share of each connection counts too,
// unless the ports and CA of one running elsewhere (quorvelin-testserver) are given; the
// bursts are GETs of absent items, so what the server stores does not grow with them.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <print>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_arguments.hpp"
#include "native_bench_client.hpp"
#include "resident_breakdown.hpp"

namespace {

using namespace quorvelin;

constexpr std::size_t kBurst = 64;

std::int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            std::int64_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

struct ClientFree {
    void operator()(QuorvelinNativeClient* client) const { quorvelin_client_free(client); }
};

bool burst(QuorvelinNativeClient* client, std::size_t index) {
    std::vector<QuorvelinNativeRequest*> requests;
    for (std::size_t k = 0; k < kBurst; ++k) {
        const std::string id = "idle-" + std::to_string(index) + "-" + std::to_string(k);
        requests.push_back(quorvelin_client_execute_raw_async(
            client, QUORVELIN_OPERATION_GET, reinterpret_cast<const std::uint8_t*>(id.data()),
            id.size(), nullptr, 0, 0, 0, 0));
    }
    bool all = true;
    for (QuorvelinNativeRequest* request : requests) {
        all = bench::expect_status(quorvelin_client_request_wait(request, 10'000),
                                   QUORVELIN_RESULT_STATUS_NOT_FOUND) &&
              all;
        quorvelin_client_request_free(request);
    }
    return all;
}

int measure(const std::vector<std::uint8_t>& ca, const char* name, std::uint32_t selector,
            std::uint16_t port, std::size_t count, std::chrono::seconds idle) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<QuorvelinNativeClient, ClientFree>> clients;
    // Each client's first item call opens its namespace: that is not the burst's to count.
    const auto connect_and_warm = [&] {
        clients.emplace_back(bench::connect_native(address, ca, selector));
        if (!clients.back())
            return false;
        const std::string id = "warm";
        return bench::expect_status(
            quorvelin_client_execute_raw(clients.back().get(), QUORVELIN_OPERATION_GET,
                                         reinterpret_cast<const std::uint8_t*>(id.data()),
                                         id.size(), nullptr, 0, 0, 0, 0),
            QUORVELIN_RESULT_STATUS_NOT_FOUND);
    };
    // The first client pays what the process pays once (the libraries' set-up, their
    // tables); the others show what one more client costs.
    if (!connect_and_warm())
        return 1;
    std::this_thread::sleep_for(idle);
    const bench::ResidentBreakdown first = bench::read_resident_breakdown();
    while (clients.size() < count) {
        if (!connect_and_warm())
            return 1;
    }
    std::this_thread::sleep_for(idle);
    const bench::ResidentBreakdown all = bench::read_resident_breakdown();
    const std::int64_t connected = resident_kib();
    if (count > 1) {
        std::println(
            "{:<26} idle connected, per client past the first: {:.1f} KiB ({})", name,
            static_cast<double>(all.total() - first.total()) / static_cast<double>(count - 1),
            bench::per_client_breakdown(first, all, count - 1));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!burst(clients[i].get(), i))
            return 1;
    }
    const std::int64_t after_burst = resident_kib();
    std::this_thread::sleep_for(idle);
    const std::int64_t idle_after = resident_kib();
    std::println(
        "{:<26} {} clients: VmRSS connected {} KiB, after one burst of {} each {} KiB, "
        "after {} s idle {} KiB; per client over connected: {:.1f} KiB after the "
        "burst, {:.1f} KiB idle",
        name, count, connected, kBurst, after_burst, idle.count(), idle_after,
        static_cast<double>(after_burst - connected) / static_cast<double>(count),
        static_cast<double>(idle_after - connected) / static_cast<double>(count));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 100;
    int idle_seconds = 3;
    int quic_port = 0;
    int tcp_port = 0;
    std::string_view only;
    std::string_view ca_file;
    constexpr std::string_view kUsage =
        "[--clients N] [--idle-seconds N] [--only quic|tls] [--quic-port N --tcp-port N --ca FILE]";
    if (!bench::parse_arguments(argc, argv, kUsage,
                                {{"--clients", &clients},
                                 {"--idle-seconds", &idle_seconds},
                                 {"--only", &only},
                                 {"--quic-port", &quic_port},
                                 {"--tcp-port", &tcp_port},
                                 {"--ca", &ca_file}}))
        return 2;
    if (!only.empty() && only != "quic" && only != "tls") {
        std::println(stderr, "unknown transport: {}\nusage: {} {}", only, argv[0], kUsage);
        return 2;
    }
    const auto count = static_cast<std::size_t>(clients);
    const auto idle = std::chrono::seconds(idle_seconds);
    std::unique_ptr<testserver::TestServer> server;
    std::vector<std::uint8_t> ca;
    if (ca_file.empty()) {
        auto started = testserver::TestServer::start();
        if (!started) {
            std::println(stderr, "test server: {}", started.error());
            return 1;
        }
        server = std::move(*started);
        quic_port = server->quic_port();
        tcp_port = server->tcp_port();
        ca = bench::read_file(server->ca_path());
    } else {
        ca = bench::read_file(std::string(ca_file));
    }
    // One transport per process measures each from the same start: the other's clients,
    // freed, leave the allocator's state behind them.
    int failed = 0;
    if (only != "tls")
        failed |= measure(ca, "QUIC", QUORVELIN_TRANSPORT_QUIC,
                          static_cast<std::uint16_t>(quic_port), count, idle);
    if (only != "quic")
        failed |= measure(ca, "TLS over TCP (readiness)", QUORVELIN_TRANSPORT_TLS_OVER_TCP,
                          static_cast<std::uint16_t>(tcp_port), count, idle);
    if (server)
        server->stop();
    return failed;
}
