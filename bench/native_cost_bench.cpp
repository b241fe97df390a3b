// What a synchronous C call costs beside the same request awaited directly on a client
// core, in time and in CPU of the client's own threads (the caller, the native worker,
// the blocking pools; the in-process test server's threads are left out). Rows:
//
// - back to back on loopback: PING, GET 100 B, GET 4 KiB, SET 4 KiB;
// - sporadic: GET 100 B with a 1 ms pause between calls (the pause is not timed);
// - a slow server: GET 100 B against a second test server that answers 0.5 ms late;
//
// each on TLS over TCP (readiness runtime) and QUIC on both runtimes (the C interface runs
// QUIC on the completion runtime; the direct side runs each). Rounds alternate the sides
// and which goes first; each row prints medians of the rounds' time and CPU per call each
// way and of the rounds' own ratios C / direct (lower is better). Last, the CPU time and
// context switches of a connected C client left idle (10 s; `--idle-seconds N`).
//
//     ./dev run -- build/release/bench/native_cost_bench [--quick] [--idle-seconds N] [--only TEXT]
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <print>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.hpp"
#include "bench_clients.hpp"
#include "bench_median.hpp"
#include "client_thread_cpu.hpp"
#include "native_bench_client.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"

namespace {

using namespace quorvelin;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Flavor = bench::NativeFlavor;
using bench::connect_native;
using bench::expect_status;
using bench::flavor_of;
using bench::median;

const Flavor kFlavors[] = {
    flavor_of<bench::TlsOverTcp>(QUORVELIN_TRANSPORT_TLS_OVER_TCP),
    flavor_of<bench::QuicCompletion>(QUORVELIN_TRANSPORT_QUIC),
    flavor_of<bench::QuicReadiness>(QUORVELIN_TRANSPORT_QUIC),
};

// Per call: seconds of wall time and of the client threads' CPU.
struct Sample {
    double time = 0;
    double cpu = 0;
};

struct Rounds {
    std::vector<Sample> direct;
    std::vector<Sample> native;
};

// `side(n)` makes n calls; `pause` runs between calls and is not timed.
template <class Side>
Sample timed(Side& side, int iterations) {
    const bench::ThreadCost cost_before = bench::client_thread_cost();
    const auto start = Clock::now();
    const Clock::duration untimed = side(iterations);
    const auto wall = Clock::now() - start - untimed;
    const bench::ThreadCost cost = bench::client_thread_cost() - cost_before;
    return {std::chrono::duration<double>(wall).count() / iterations,
            cost.cpu_seconds / iterations};
}

template <class Direct, class Native>
Rounds measure(int rounds, int iterations, Direct direct, Native native) {
    Rounds out;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            out.direct.push_back(timed(direct, iterations));
            out.native.push_back(timed(native, iterations));
        } else {
            out.native.push_back(timed(native, iterations));
            out.direct.push_back(timed(direct, iterations));
        }
    }
    return out;
}

void print_header() {
    std::println("  {:<31} {:>9} {:>9} {:>6}   {:>9} {:>9} {:>6}", "row", "direct us", "C us",
                 "time", "direct CPU", "C CPU", "CPU");
}

// `--only TEXT`: the rows whose name holds TEXT, for profiling.
std::string g_only;
bool wanted(const std::string& row) {
    return row.find(g_only) != std::string::npos;
}

void print_row(const std::string& row, const Rounds& r) {
    std::vector<double> dt, nt, dc, nc, time_ratio, cpu_ratio;
    for (std::size_t k = 0; k < r.direct.size(); ++k) {
        dt.push_back(r.direct[k].time);
        nt.push_back(r.native[k].time);
        dc.push_back(r.direct[k].cpu);
        nc.push_back(r.native[k].cpu);
        time_ratio.push_back(r.native[k].time / r.direct[k].time);
        cpu_ratio.push_back(r.native[k].cpu / r.direct[k].cpu);
    }
    std::println("  {:<31} {:>9.1f} {:>9.1f} {:>6.2f}   {:>9.1f} {:>9.1f} {:>6.2f}", row,
                 median(dt) * 1e6, median(nt) * 1e6, median(time_ratio), median(dc) * 1e6,
                 median(nc) * 1e6, median(cpu_ratio));
    std::fflush(stdout);
}

// One operation both ways: a coroutine for the direct side, the C call for the other.
struct Operation {
    std::string name;
    std::uint32_t code;
    Bytes value;  // what a SET writes, and what a GET finds
    std::uint32_t expected;
};

class FlavorRun {
  public:
    FlavorRun(const Flavor& flavor, testserver::TestServer& server, const Bytes& ca)
        : flavor_(flavor), runtime_(flavor.runtime()) {
        const std::string address = "127.0.0.1:" + std::to_string(flavor.port(server));
        auto endpoint =
            core::endpoint_with_server_name(core::parse_endpoint(address).value(), "localhost")
                .value();
        auto options = core::options_with_server_trust(
            core::default_client_options(std::move(endpoint), std::nullopt),
            core::server_trust::Custom{core::parse_certificate_input(ca).value()});
        options.timeouts.request = {10, 0};
        auto direct =
            runtime_->block_on(core::connect_client(flavor.transport(), std::move(options)));
        if (!direct) {
            std::println(stderr, "direct connect: {}", core::fmt_client_error(direct.error()));
            return;
        }
        auto namespace_id = core::resolve_selected_namespace(direct->core).block_on(*runtime_);
        if (!namespace_id)
            return;
        direct_ = std::move(*direct);
        namespace_id_ = *namespace_id;
        client_ = connect_native(address, ca, flavor.selector);
    }
    ~FlavorRun() {
        if (client_ != nullptr)
            quorvelin_client_free(client_);
        direct_.reset();
        runtime_.reset();
    }

    bool ready() const { return client_ != nullptr; }
    bool ok() const { return ok_; }

    // `pause` between calls, untimed, on both sides.
    Rounds run(const Operation& op, int rounds, int iterations, Clock::duration pause) {
        const std::string key = "cost-" + op.name;
        const Bytes id(key.begin(), key.end());
        const core::ItemId item = core::item_id_from_bytes(id).value();
        // The item exists for the GETs.
        (void)expect_status(
            quorvelin_client_execute_raw(client_, QUORVELIN_OPERATION_SET, id.data(), id.size(),
                                         op.value.data(), op.value.size(), 0, 0, 0),
            QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME);
        const auto direct_side = [&](int n) {
            Clock::duration untimed{};
            for (int k = 0; k < n; ++k) {
                ok_ = runtime_->block_on(direct_call(*direct_, namespace_id_, item, op)) && ok_;
                untimed += sleep(pause);
            }
            return untimed;
        };
        const bool keyed = op.code != QUORVELIN_OPERATION_PING;
        const bool valued = op.code == QUORVELIN_OPERATION_SET;
        const auto native_side = [&](int n) {
            Clock::duration untimed{};
            for (int k = 0; k < n; ++k) {
                ok_ = expect_status(quorvelin_client_execute_raw(
                                        client_, op.code, keyed ? id.data() : nullptr,
                                        keyed ? id.size() : 0, valued ? op.value.data() : nullptr,
                                        valued ? op.value.size() : 0, 0, 0, 0),
                                    op.expected) &&
                      ok_;
                untimed += sleep(pause);
            }
            return untimed;
        };
        return measure(rounds, iterations, direct_side, native_side);
    }

    QuorvelinNativeClient* client() const { return client_; }

  private:
    static Clock::duration sleep(Clock::duration pause) {
        if (pause == Clock::duration::zero())
            return {};
        const auto start = Clock::now();
        std::this_thread::sleep_for(pause);
        return Clock::now() - start;
    }

    static runtime::Task<bool> direct_call(core::ConnectedClient c, core::NamespaceId ns,
                                           core::ItemId item, const Operation& op) {
        if (op.code == QUORVELIN_OPERATION_PING)
            co_return (co_await core::ping(c.core)).has_value();
        if (op.code == QUORVELIN_OPERATION_GET) {
            auto found = co_await core::get(c.core, ns, item);
            co_return found.has_value() && found->has_value();
        }
        co_return (co_await core::set(c.core, ns, item,
                                      core::BudgetedValue{.bytes = op.value, .reservation = {}},
                                      {}))
            .has_value();
    }

    const Flavor& flavor_;
    std::unique_ptr<runtime::Scheduler> runtime_;
    std::optional<core::ConnectedClient> direct_;
    core::NamespaceId namespace_id_ = 0;
    QuorvelinNativeClient* client_ = nullptr;
    bool ok_ = true;
};

Operation get_of(std::size_t size) {
    return {"GET " + std::to_string(size), QUORVELIN_OPERATION_GET, Bytes(size, 'v'),
            QUORVELIN_RESULT_STATUS_OK};
}

std::string short_name(const Flavor& flavor) {
    const std::string name = flavor.name;
    if (name.starts_with("TLS"))
        return "TLS";
    return name.find("completion") != std::string::npos ? "QUIC/compl" : "QUIC/ready";
}

// The C client's threads idle for `seconds`.
void idle_row(testserver::TestServer& server, const Bytes& ca, int seconds) {
    for (const Flavor& flavor : {kFlavors[0], kFlavors[1]}) {
        const std::string address = "127.0.0.1:" + std::to_string(flavor.port(server));
        QuorvelinNativeClient* client = connect_native(address, ca, flavor.selector);
        if (client == nullptr)
            continue;
        (void)expect_status(quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_PING, nullptr,
                                                         0, nullptr, 0, 0, 0, 0),
                            QUORVELIN_RESULT_STATUS_OK);
        const bench::ThreadCost before = bench::client_thread_cost();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const bench::ThreadCost idle = bench::client_thread_cost() - before;
        // The calling thread's own sleep adds one switch.
        std::println("  idle {:<10} {} s: {:.3f} ms CPU, {} context switches", short_name(flavor),
                     seconds, idle.cpu_seconds * 1e3, idle.switches - 1);
        quorvelin_client_free(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int idle_seconds = 10;
    std::string_view only;
    if (!quorvelin::bench::parse_arguments(
            argc, argv, "[--quick] [--idle-seconds N] [--only TEXT]",
            {{"--quick", &quick}, {"--idle-seconds", &idle_seconds}, {"--only", &only}}))
        return 2;
    g_only = only;
    auto fast = testserver::TestServer::start();
    testserver::ServerOptions slow_options;
    slow_options.reply_delay = std::chrono::microseconds(500);
    auto slow = testserver::TestServer::start(std::move(slow_options));
    if (!fast || !slow) {
        std::println(stderr, "test server: {}", fast ? slow.error() : fast.error());
        return 1;
    }
    const Bytes ca = bench::read_file((*fast)->ca_path());
    const Bytes slow_ca = bench::read_file((*slow)->ca_path());
    const int rounds = quick ? 3 : 9;
    const int iterations = quick ? 50 : 300;

    std::println(
        "C interface (quorvelin_client_execute_raw) against the direct call: per call, time "
        "and CPU of the client's threads (us); ratios C / direct, lower is better");
    print_header();
    int failures = 0;
    const Operation back_to_back[] = {
        {"PING", QUORVELIN_OPERATION_PING, {}, QUORVELIN_RESULT_STATUS_OK},
        get_of(100),
        get_of(4096),
        {"SET 4096", QUORVELIN_OPERATION_SET, Bytes(4096, 's'),
         QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME},
    };
    for (const Flavor& flavor : kFlavors) {
        FlavorRun run(flavor, **fast, ca);
        if (!run.ready())
            return 1;
        for (const Operation& op : back_to_back) {
            const std::string row = short_name(flavor) + " " + op.name;
            if (wanted(row))
                print_row(row, run.run(op, rounds, iterations, Clock::duration::zero()));
        }
        if (const std::string row = short_name(flavor) + " GET 100 1ms apart"; wanted(row))
            print_row(row,
                      run.run(get_of(100), rounds, iterations / 3, std::chrono::milliseconds(1)));
        failures += run.ok() ? 0 : 1;
    }
    for (const Flavor& flavor : kFlavors) {
        FlavorRun run(flavor, **slow, slow_ca);
        if (!run.ready())
            return 1;
        if (const std::string row = short_name(flavor) + " GET 100 0.5ms server"; wanted(row))
            print_row(row, run.run(get_of(100), rounds, iterations / 3, Clock::duration::zero()));
        failures += run.ok() ? 0 : 1;
    }
    if (wanted("idle"))
        idle_row(**fast, ca, quick ? 1 : idle_seconds);
    (*fast)->stop();
    (*slow)->stop();
    return failures == 0 ? 0 : 1;
}
