// The completion descriptor against threads that wait: one thread with epoll keeping 64
// asynchronous GETs in flight through the descriptor, beside 64 threads each submitting a
// GET and waiting on it with quorvelin_client_request_wait, on one QUIC client of the
// in-process test server; rounds alternate. Prints, per way, requests per second and the
// CPU per request of the client's threads (the caller or callers and the worker; the test
// server's threads are left out), medians and ranges over the rounds, and the ratios
// descriptor / threads (rate: higher is better, the goal at least 0.95; CPU: lower is
// better, the goal at most 1).
// Then the idle loop: 64 GETs pending on a server that holds their replies, the loop asleep
// in epoll_wait; the client's threads' CPU per second of wall time, median and range over
// windows of one second (the goal: under 1 ms): the loop's thread, the worker, and both.
// Usage: native_event_loop_bench [requests per round, default 20000] [--rounds N, default 5]
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_arguments.hpp"
#include "bench_median.hpp"
#include "client_thread_cpu.hpp"
#include "native_bench_client.hpp"
#include "quorvelin/runtime/unique_fd.hpp"
#include "quorvelin/testserver/server.hpp"

namespace {

using namespace quorvelin;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kInFlight = 64;
constexpr std::uint64_t kForever = ~std::uint64_t{0};
const std::string kKey = "bench-item";

const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

QuorvelinNativeRequest* async_get(QuorvelinNativeClient* client) {
    return quorvelin_client_execute_raw_async(client, QUORVELIN_OPERATION_GET, bytes(kKey),
                                              kKey.size(), nullptr, 0, 0, 0, 0);
}

struct Round {
    double rate = 0;                // requests per second
    double cpu_us_per_request = 0;  // the client's threads
};

// One thread, epoll on the descriptor, `in_flight` watched GETs kept in flight.
Round through_descriptor(QuorvelinNativeClient* client, int requests) {
    runtime::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{.events = EPOLLIN, .data = {.u64 = 0}};
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, quorvelin_client_completion_fd(client), &interest);
    int submitted = 0;
    int answered = 0;
    auto submit = [&] {
        (void)quorvelin_client_request_watch(async_get(client), 0);
        ++submitted;
    };
    const bench::ThreadCost cost_before = bench::client_thread_cost();
    const auto start = Clock::now();
    while (submitted < requests && static_cast<std::size_t>(submitted) < kInFlight)
        submit();
    QuorvelinNativeCompletion batch[kInFlight];
    while (answered < requests) {
        epoll_event event{};
        if (::epoll_wait(epoll.get(), &event, 1, 30'000) != 1) {
            std::fprintf(stderr, "nothing settled within 30 s\n");
            std::exit(1);
        }
        std::size_t taken;
        while ((taken = quorvelin_client_completions_take(client, batch, kInFlight)) > 0) {
            for (std::size_t i = 0; i < taken; ++i) {
                if (!bench::expect_status(quorvelin_client_request_wait(batch[i].request, 0),
                                          QUORVELIN_RESULT_STATUS_OK))
                    std::exit(1);
                quorvelin_client_request_free(batch[i].request);
                ++answered;
                if (submitted < requests)
                    submit();
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const bench::ThreadCost cost = bench::client_thread_cost() - cost_before;
    return {requests / elapsed, cost.cpu_seconds * 1e6 / requests};
}

// 64 threads, each submitting a GET and waiting for it, in turn. Each counts its own CPU
// from the start; the worker's comes from the client's threads.
Round through_waiting_threads(QuorvelinNativeClient* client, int requests) {
    std::latch ready(static_cast<std::ptrdiff_t>(kInFlight));
    std::latch go(1);
    std::atomic<double> cpu_seconds{0};
    std::vector<std::jthread> threads;
    const int share = requests / static_cast<int>(kInFlight);
    for (std::size_t t = 0; t < kInFlight; ++t) {
        threads.emplace_back([&] {
            ready.count_down();
            go.wait();
            const double before = bench::calling_thread_cost().cpu_seconds;
            for (int i = 0; i < share; ++i) {
                QuorvelinNativeRequest* request = async_get(client);
                if (!bench::expect_status(quorvelin_client_request_wait(request, kForever),
                                          QUORVELIN_RESULT_STATUS_OK))
                    std::exit(1);
                quorvelin_client_request_free(request);
            }
            cpu_seconds.fetch_add(bench::calling_thread_cost().cpu_seconds - before);
        });
    }
    ready.wait();
    const double others_before = bench::client_thread_cost().cpu_seconds;
    const auto start = Clock::now();
    go.count_down();
    threads.clear();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double others = bench::client_thread_cost().cpu_seconds - others_before;
    const int done = share * static_cast<int>(kInFlight);
    return {done / elapsed, (others + cpu_seconds.load()) * 1e6 / done};
}

struct Spread {
    double median, low, high;
};

Spread spread(const std::vector<double>& values) {
    const auto [low, high] = std::ranges::minmax(values);
    return {bench::median(values), low, high};
}

void print_row(const char* way, const std::vector<Round>& rounds) {
    std::vector<double> rates, cpus;
    for (const Round& round : rounds) {
        rates.push_back(round.rate);
        cpus.push_back(round.cpu_us_per_request);
    }
    const Spread rate = spread(rates);
    const Spread cpu = spread(cpus);
    std::printf("%-22s %9.0f [%6.0f - %6.0f] %8.1f [%5.1f - %5.1f]\n", way, rate.median, rate.low,
                rate.high, cpu.median, cpu.low, cpu.high);
}

// The calling thread's CPU time, read with one system call: the loop's own figure stays
// clear of the reading.
double own_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The worker threads' CPU time: the threads named as the worker is.
double worker_cpu_seconds() {
    double seconds = 0;
    bench::for_each_client_thread(
        [&seconds](const std::filesystem::path& task, bool own, const std::string& name) {
            if (!own && name.starts_with("quorvelin-clien"))
                seconds += bench::detail::scheduled_seconds(task);
        });
    return seconds;
}

// 64 GETs the server never answers while the loop sleeps in epoll_wait, a second at a time.
void idle_rows(testserver::TestServer& server, const std::vector<std::uint8_t>& ca, int windows) {
    testserver::RequestFault hold;
    hold.match.opcode = testserver::Opcode::Get;
    hold.times = 0;
    hold.no_reply = true;
    server.add_fault(hold);
    QuorvelinNativeClient* client = bench::connect_native(
        "127.0.0.1:" + std::to_string(server.quic_port()), ca, QUORVELIN_TRANSPORT_QUIC);
    if (client == nullptr)
        std::exit(1);
    runtime::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{.events = EPOLLIN, .data = {.u64 = 0}};
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, quorvelin_client_completion_fd(client), &interest);
    std::vector<QuorvelinNativeRequest*> pending;
    for (std::size_t i = 0; i < kInFlight; ++i) {
        pending.push_back(async_get(client));
        (void)quorvelin_client_request_watch(pending.back(), i);
    }
    // Let them all leave before measuring.
    epoll_event event{};
    (void)::epoll_wait(epoll.get(), &event, 1, 500);
    std::vector<double> loop_per_second, worker_per_second, both_per_second;
    for (int w = 0; w < windows; ++w) {
        const double worker_before = worker_cpu_seconds();
        const double loop_before = own_cpu_seconds();
        const auto start = Clock::now();
        const int woken = ::epoll_wait(epoll.get(), &event, 1, 1000);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double loop = own_cpu_seconds() - loop_before;
        const double worker = worker_cpu_seconds() - worker_before;
        if (woken != 0) {
            QuorvelinNativeCompletion settled{};
            (void)quorvelin_client_completions_take(client, &settled, 1);
            const std::unique_ptr<native::NativeResult> result(
                quorvelin_client_request_wait(settled.request, 0));
            std::fprintf(stderr, "a held request settled: %s\n",
                         std::string(result->data.begin(), result->data.end()).c_str());
            std::exit(1);
        }
        loop_per_second.push_back(loop * 1e3 / elapsed);
        worker_per_second.push_back(worker * 1e3 / elapsed);
        both_per_second.push_back((loop + worker) * 1e3 / elapsed);
    }
    std::printf("\nidle loop, %zu GETs pending on a server holding replies, %d windows of 1 s\n",
                kInFlight, windows);
    std::printf("%-22s %9s %17s\n", "threads", "CPU ms/s", "[range]");
    for (const auto& [name, values] :
         {std::pair{"loop (epoll_wait)", loop_per_second}, std::pair{"worker", worker_per_second},
          std::pair{"loop + worker", both_per_second}}) {
        const Spread idle = spread(values);
        std::printf("%-22s %9.3f [%6.3f - %6.3f]\n", name, idle.median, idle.low, idle.high);
    }
    // The server's end lets the held requests fail at once, and the free then returns.
    server.stop();
    quorvelin_client_free(client);
    for (QuorvelinNativeRequest* request : pending)
        quorvelin_client_request_free(request);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 20'000;
    int rounds = 5;
    if (!bench::parse_arguments(argc, argv, "[REQUESTS] [--rounds N]",
                                {{"REQUESTS", &requests}, {"--rounds", &rounds}}))
        return 2;
    auto server = testserver::TestServer::start();
    if (!server) {
        std::fprintf(stderr, "test server: %s\n", server.error().c_str());
        return 1;
    }
    std::ifstream in((*server)->ca_path(), std::ios::binary);
    const std::vector<std::uint8_t> ca((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
    QuorvelinNativeClient* client = bench::connect_native(
        "127.0.0.1:" + std::to_string((*server)->quic_port()), ca, QUORVELIN_TRANSPORT_QUIC);
    if (client == nullptr)
        return 1;
    if (!bench::expect_status(
            quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_SET, bytes(kKey), kKey.size(),
                                         bytes(kKey), kKey.size(), 0, 0, 0),
            QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME))
        return 1;
    // Warm the connection, its streams and both ways.
    (void)through_descriptor(client, requests / 10 + 64);
    (void)through_waiting_threads(client, requests / 10 + 64);

    std::vector<Round> descriptor, waiting;
    for (int round = 0; round < rounds; ++round) {
        descriptor.push_back(through_descriptor(client, requests));
        waiting.push_back(through_waiting_threads(client, requests));
    }
    std::printf("QUIC, 64 GETs in flight, %d rounds of %d requests, alternating\n", rounds,
                requests);
    std::printf("%-22s %9s %17s %8s %13s\n", "way", "requests/s", "[range]", "CPU us", "[range]");
    print_row("epoll + descriptor", descriptor);
    print_row("64 waiting threads", waiting);
    std::vector<double> rate_ratio, cpu_ratio;
    for (int round = 0; round < rounds; ++round) {
        rate_ratio.push_back(descriptor[round].rate / waiting[round].rate);
        cpu_ratio.push_back(descriptor[round].cpu_us_per_request /
                            waiting[round].cpu_us_per_request);
    }
    const Spread rate = spread(rate_ratio);
    const Spread cpu = spread(cpu_ratio);
    std::printf("%-22s %9.2f [%6.2f - %6.2f] %8.2f [%5.2f - %5.2f]\n", "descriptor / threads",
                rate.median, rate.low, rate.high, cpu.median, cpu.low, cpu.high);
    quorvelin_client_free(client);

    // Fewer seconds than the request timeout (10 s): the held requests stay pending.
    idle_rows(**server, ca, std::min(rounds, 8));
    return 0;
}
