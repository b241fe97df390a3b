// One row of bench/beside_hiredis.py, in a process of its own so that its CPU and memory
// are its own: synchronous GETs of one 100 B item, one at a time, through our C interface
// or through hiredis over TLS; or the resident memory of idle hiredis connections.
//
//   beside_hiredis_bench --row get-hiredis|get-tls|get-tls-raw|get-quic --port N --ca FILE
//                        [--requests N (20000)] [--syscall-event N]
//   beside_hiredis_bench --row idle-hiredis --port N --ca FILE [--clients N (50)]
//                        [--idle-seconds N (2)]
//
// A GET row prints "wall_ns=.. cpu_ns=.." per request (CPU of the whole process), then per
// thread "thread=NAME cpu_ns=.. sleeps=.. syscalls=.." per request (system calls when the
// sys_enter tracepoint could be opened). The idle row prints "per_client_kib=.." and where
// those KiB are. hiredis shares one TLS context among its connections, as its users do.
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <print>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_arguments.hpp"
#include "native_bench_client.hpp"
#include "resident_breakdown.hpp"
#include "thread_syscalls.hpp"

namespace {

using namespace quorvelin;

// Each row stores or connects first and measures afterwards, with `main` choosing the path. Both
// GET paths reduce their client to a callable that makes one checked request and returns a bool,
// and `measure` times it, so every client goes through the same loop and the same accounting.
// Per-thread figures are differences between two `thread_accounts` snapshots. The idle path skips
// `measure` and compares two readings of resident memory instead. A failed step anywhere ends the
// process with status 1 and no result line.
constexpr std::string_view kKey = "beside-hiredis";
constexpr std::size_t kValueBytes = 100;

// Only differences between two readings are used. A double holds whole nanoseconds exactly up to
// 2^53, about 104 days of clock time; beyond that the readings round to a few nanoseconds, which
// vanishes once divided by the request count.
double now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Running totals of one thread at the moment of a snapshot; they mean something only when an
// earlier snapshot is subtracted.
struct Account {
    std::string name;
    double cpu_ns = 0;
    std::uint64_t sleeps = 0;
};

std::vector<Account> thread_accounts() {
    std::vector<Account> out;
    bench::for_each_client_thread(
        [&](const std::filesystem::path& task, bool, const std::string& name) {
            // Voluntary switches are the ones where the thread gave up the CPU by itself, usually
            // to wait, so they are what the output calls sleeps.
            const auto switches = bench::detail::switches_of(task);
            out.push_back({name, bench::detail::scheduled_seconds(task) * 1e9, switches.voluntary});
        });
    return out;
}

struct RedisFree {
    void operator()(redisContext* context) const { redisFree(context); }
};
struct SslContextFree {
    void operator()(redisSSLContext* context) const { redisFreeSSLContext(context); }
};
using RedisPtr = std::unique_ptr<redisContext, RedisFree>;
using SslContextPtr = std::unique_ptr<redisSSLContext, SslContextFree>;

// OpenSSL is initialised before the context is created. The three null arguments leave out a CA
// directory, a client certificate and its key; "localhost" is the server name sent in the
// handshake. Returns null after printing the reason.
SslContextPtr hiredis_ssl_context(const std::string& ca) {
    redisInitOpenSSL();
    redisSSLContextError error = REDIS_SSL_CTX_NONE;
    SslContextPtr context(
        redisCreateSSLContext(ca.c_str(), nullptr, nullptr, nullptr, "localhost", &error));
    if (!context)
        std::println(stderr, "hiredis TLS context: {}", redisSSLContextGetError(error));
    return context;
}

// The TCP connection comes first and TLS is then negotiated over it, before any command is sent.
// hiredis reports a failed connect through `err` on a context that is not null, so both are
// tested. On every early return the smart pointer frees the context.
RedisPtr hiredis_connect(int port, redisSSLContext& ssl) {
    RedisPtr context(redisConnect("127.0.0.1", port));
    if (!context || context->err != 0) {
        std::println(stderr, "hiredis connect: {}", context ? context->errstr : "no memory");
        return nullptr;
    }
    if (redisInitiateSSLWithContext(context.get(), &ssl) != REDIS_OK) {
        std::println(stderr, "hiredis TLS: {}", context->errstr);
        return nullptr;
    }
    return context;
}

// One request's reply, checked: a status for SET, the value for GET.
bool hiredis_call(redisContext& context, const char* format, std::size_t expected_bytes) {
    // Each %b takes a pointer and a length. "SET %b %b" uses all four arguments; "GET %b" uses the
    // first two and the rest are ignored, so one call serves both commands. The temporary string
    // lives until the full expression ends, after the blocking call has returned.
    auto* reply =
        static_cast<redisReply*>(redisCommand(&context, format, kKey.data(), kKey.size(),
                                              std::string(kValueBytes, 'v').data(), kValueBytes));
    // An `expected_bytes` of 0 asks for a status reply, as SET gives. With 100, the reply must be
    // a string of exactly 100 bytes. An error reply has a type of its own and fails both ways.
    const bool ok = reply != nullptr && (expected_bytes == 0 ? reply->type == REDIS_REPLY_STATUS
                                                             : reply->type == REDIS_REPLY_STRING &&
                                                                   reply->len == expected_bytes);
    if (!ok)
        std::println(stderr, "hiredis: {}", reply ? "unexpected reply" : context.errstr);
    // Also reached with a null reply after a connection error, which hiredis accepts here.
    freeReplyObject(reply);
    return ok;
}

// The timed loop of a GET row: `get` once per request, checked.
template <class Get>
int measure(int requests, std::optional<std::uint64_t> syscall_event, Get&& get) {
    // Warm-up of a tenth of the requests, 2,000 for the default 20,000 and none below 10, so that
    // first-use costs stay out of the figures.
    for (int i = 0; i < requests / 10; ++i) {
        if (!get())
            return 1;
    }
    // The snapshots and the system call counters are set up before the clocks start and read after
    // they stop, so their cost stays out of the `wall_ns` and `cpu_ns` line. The per-thread
    // figures span slightly more than the loop for the same reason.
    const std::vector<Account> before = thread_accounts();
    bench::ThreadSyscalls syscalls(syscall_event);
    const double wall = now_ns(CLOCK_MONOTONIC);
    const double cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < requests; ++i) {
        if (!get())
            return 1;
    }
    const double wall_ns = now_ns(CLOCK_MONOTONIC) - wall;
    const double cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    const auto counted = syscalls.per_thread();
    const std::vector<Account> after = thread_accounts();
    const auto n = static_cast<double>(requests);
    std::println("wall_ns={:.0f} cpu_ns={:.0f}", wall_ns / n, cpu_ns / n);
    for (const Account& thread : after) {
        // A thread that is missing from the first snapshot keeps this zero base, so its whole
        // total counts. Threads are paired by name.
        Account base{};
        for (const Account& earlier : before) {
            if (earlier.name == thread.name)
                base = earlier;
        }
        // The dash stays when no count exists under this thread's name. Otherwise 40,000 calls
        // over 20,000 requests print as 2.00.
        std::string calls = "-";
        for (const auto& [name, count] : counted) {
            if (name == thread.name)
                calls = std::format("{:.2f}", static_cast<double>(count) / n);
        }
        std::println("thread={} cpu_ns={:.0f} sleeps={:.2f} syscalls={}", thread.name,
                     (thread.cpu_ns - base.cpu_ns) / n,
                     static_cast<double>(thread.sleeps - base.sleeps) / n, calls);
    }
    return 0;
}

int hiredis_get(int port, const std::string& ca, int requests,
                std::optional<std::uint64_t> syscall_event) {
    const SslContextPtr ssl = hiredis_ssl_context(ca);
    if (!ssl)
        return 1;
    const RedisPtr context = hiredis_connect(port, *ssl);
    // The SET stores the value that every later GET must return at its full length.
    if (!context || !hiredis_call(*context, "SET %b %b", 0))
        return 1;
    return measure(requests, syscall_event,
                   [&] { return hiredis_call(*context, "GET %b", kValueBytes); });
}

struct ClientFree {
    void operator()(QuorvelinNativeClient* client) const { quorvelin_client_free(client); }
};

int ours_get(std::string_view row, int port, const std::string& ca_path, int requests,
             std::optional<std::uint64_t> syscall_event) {
    const bool raw = row == "get-tls-raw";
    // Every row but get-quic uses TLS over TCP here, which relies on `main` having turned unknown
    // rows away.
    const std::uint32_t selector =
        row == "get-quic" ? QUORVELIN_TRANSPORT_QUIC : QUORVELIN_TRANSPORT_TLS_OVER_TCP;
    const std::unique_ptr<QuorvelinNativeClient, ClientFree> client(bench::connect_native(
        "127.0.0.1:" + std::to_string(port), bench::read_file(ca_path), selector));
    if (!client)
        return 1;
    const auto* key = reinterpret_cast<const std::uint8_t*>(kKey.data());
    const std::vector<std::uint8_t> value(kValueBytes, 'v');
    // SET and GET share this lambda, so the raw and typed rows differ only in the entry point
    // called and in the key spec that the typed one takes.
    const auto call = [&](std::uint32_t operation, const std::uint8_t* bytes, std::size_t size) {
        return raw ? quorvelin_client_execute_raw(client.get(), operation, key, kKey.size(), bytes,
                                                  size, 0, 0, 0)
                   : quorvelin_client_execute_typed(client.get(), operation,
                                                    QUORVELIN_KEY_SPEC_TEXT, key, kKey.size(),
                                                    bytes, size, 0, 0, 0);
    };
    if (!bench::expect_status(call(QUORVELIN_OPERATION_SET, value.data(), value.size()),
                              QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME))
        return 1;
    // A matching result is deleted here. Any other is handed to `expect_status` and not touched
    // again, and the request counts as failed whatever that returns.
    return measure(requests, syscall_event, [&] {
        QuorvelinNativeResult* got = call(QUORVELIN_OPERATION_GET, nullptr, 0);
        if (got->kind == QUORVELIN_RESULT_KIND_VALUE && got->data.size() == kValueBytes) {
            delete got;
            return true;
        }
        (void)bench::expect_status(got, QUORVELIN_RESULT_STATUS_OK);
        return false;
    });
}

int hiredis_idle(int port, const std::string& ca, int clients, int idle_seconds) {
    const SslContextPtr ssl = hiredis_ssl_context(ca);
    if (!ssl)
        return 1;
    std::vector<RedisPtr> contexts;
    const auto connect_and_warm = [&] {
        // A failed connect is stored as a null pointer, which the next line catches before it is
        // dereferenced.
        contexts.push_back(hiredis_connect(port, *ssl));
        return contexts.back() && hiredis_call(*contexts.back(), "SET %b %b", 0);
    };
    if (!connect_and_warm())
        return 1;
    // The first connection alone is the baseline: what all connections share, such as the TLS
    // context, is already in it and drops out of the difference. The same pause precedes both
    // readings.
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const bench::ResidentBreakdown first = bench::read_resident_breakdown();
    while (contexts.size() < static_cast<std::size_t>(clients)) {
        if (!connect_and_warm())
            return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const bench::ResidentBreakdown all = bench::read_resident_breakdown();
    // With 50 clients the growth is divided by the 49 added after the baseline. `main` insists on
    // at least 2, which keeps this from being 0.
    const auto extra = static_cast<std::size_t>(clients - 1);
    std::println("per_client_kib={:.1f} ({})",
                 static_cast<double>(all.total() - first.total()) / static_cast<double>(extra),
                 bench::per_client_breakdown(first, all, extra));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view row;
    std::string_view ca;
    int port = 0;
    int requests = 20'000;
    int clients = 50;
    int idle_seconds = 2;
    // The parser accepts only positive counts, so 0 can only mean that the option was not given;
    // `port` relies on the same.
    int syscall_event = 0;
    constexpr std::string_view kUsage =
        "--row get-hiredis|get-tls|get-tls-raw|get-quic|idle-hiredis --port N --ca FILE "
        "[--requests N] [--clients N] [--idle-seconds N] [--syscall-event N]";
    if (!bench::parse_arguments(argc, argv, kUsage,
                                {{"--row", &row},
                                 {"--port", &port},
                                 {"--ca", &ca},
                                 {"--requests", &requests},
                                 {"--clients", &clients},
                                 {"--idle-seconds", &idle_seconds},
                                 {"--syscall-event", &syscall_event}}))
        return 2;
    const bool known = row == "get-hiredis" || row == "get-tls" || row == "get-tls-raw" ||
                       row == "get-quic" || row == "idle-hiredis";
    if (!known || port == 0 || ca.empty() || (row == "idle-hiredis" && clients < 2)) {
        std::println(stderr, "a known --row, --port and --ca are needed (--clients at least 2)");
        std::println(stderr, "usage: {} {}", argv[0], kUsage);
        return 2;
    }
    const std::optional<std::uint64_t> event = bench::syscall_tracepoint(
        syscall_event > 0 ? std::optional<std::uint64_t>(syscall_event) : std::nullopt);
    const std::string ca_path(ca);
    if (row == "idle-hiredis")
        return hiredis_idle(port, ca_path, clients, idle_seconds);
    if (row == "get-hiredis")
        return hiredis_get(port, ca_path, requests, event);
    return ours_get(row, port, ca_path, requests, event);
}
