// What a request costs on three stacks, each a raw client against the smallest server that
// answers our request frames (stacks.hpp), measured in one run on the same cores: TLS over
// TCP on OpenSSL, QUIC on OpenSSL, QUIC on ngtcp2 with GnuTLS (X25519 only; see
// stack_ngtcp2.cpp). Two more OpenSSL QUIC clients show what its settings change: one with
// a single-threaded domain (no engine locking), one that lets every call handle events.
//
// Rows: PING and GET 100 B back to back, GET 1 MiB, and GET 100 B with 64 in flight on one
// connection (64 streams; pipelined on TCP). Rounds of the stacks alternate; each cell is
// the median of the rounds: wall time, the client thread's CPU, the server thread's CPU and
// (with the raw_syscalls:sys_enter tracepoint, `--syscall-event ID` where tracefs is not
// mounted) system calls per request of each. The client runs on the first CPU the process
// may use, the servers on the second. Instructions per request: quic_stacks_instructions.sh.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_arguments.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/protocol/wire_item_id.hpp"
#include "quorvelin/testserver/certificates.hpp"
#include "raw_reference.hpp"
#include "stacks.hpp"
#include "thread_syscalls.hpp"

namespace {

using namespace quorvelin;
using namespace quorvelin::bench::stacks;

// Runs the same request mixes over several client and server pairs and prints a table of costs per
// request. `main` pins itself to a CPU, starts the servers, connects one client to each, warms
// every cell up and then measures round by round. `measure` reads clocks and system call counters
// around one client run and yields a `Sample`; the samples gather in the cells of a `Row`, and
// `print` reduces them to medians. A row's cells and the list of stacks share one index, so their
// order must match.
double seconds_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// System calls of one thread from construction to `take()`; none when not counted.
class SyscallCount {
  public:
    SyscallCount(std::optional<std::uint64_t> event, pid_t tid)
        : fd_(event ? bench::detail::open_syscall_counter(*event, tid, std::nullopt) : -1) {
        // Counting starts here, so calls made while the counter was being opened stay out.
        if (fd_ >= 0)
            ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The object owns the descriptor and closes it when destroyed; a copy would close it twice.
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;
    ~SyscallCount() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Stops the counter before reading it, so the read itself is not counted. The result is 0 both
    // when there is no counter and when the read does not return all eight bytes.
    double take() {
        std::uint64_t value = 0;
        if (fd_ < 0)
            return 0;
        ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        return ::read(fd_, &value, sizeof value) == sizeof value ? static_cast<double>(value) : 0;
    }

  private:
    int fd_;
};

// Averages per request from one run, times in microseconds. For instance, 2000 requests in 0.05 s
// of wall time give 0.05 * 1e6 / 2000 = 25 us.
struct Sample {
    double wall_us = 0;
    double client_cpu_us = 0;
    double server_cpu_us = 0;
    double client_syscalls = 0;
    double server_syscalls = 0;
};

struct Stack {
    std::string name;
    ServerPtr server;  // shared by the OpenSSL QUIC clients
    // Does not own the server; it must point to one that outlives the measurements.
    const StackServer* serving = nullptr;
    ClientPtr client;
};

struct Cell {
    std::vector<Sample> samples;
    bool skipped = false;  // not asked for
    // Set by a failed warm-up or a failed round. The cell is not run again after that and prints
    // as failed, even if earlier rounds left samples.
    bool failed = false;
};

struct Row {
    std::string operation;
    Bytes request;
    // Requests in one sample, and the divisor for its averages, so it must not be zero.
    int requests = 0;
    int in_flight = 1;
    std::vector<Cell> cells;  // one per stack
};

// Set once in `main` before the first measurement. When empty, nothing is counted and the table
// leaves out both system call columns.
std::optional<std::uint64_t> g_syscall_event;

// Runs the row once on the stack and returns the averages, or nothing if the client reports
// failure. It must be called on the thread that runs the client, since the client's CPU clock and
// counter both refer to the calling thread.
std::optional<Sample> measure(Stack& stack, const Row& row) {
    const ServerThread& server = stack.serving->thread();
    SyscallCount server_calls(g_syscall_event, server.tid());
    // Opened after the server's counter, so that the calls that open the other one are not charged
    // to the client.
    SyscallCount client_calls(g_syscall_event, ::gettid());
    // Wall time is read first here and after the CPU clock below, so the wall interval encloses
    // the client's CPU interval. System calls made by the clock reads do land in the client's
    // count, spread over all requests of the run.
    const double wall = seconds_of(CLOCK_MONOTONIC);
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    const double server_cpu = server.cpu_seconds();
    if (!stack.client->run(row.request, row.requests, row.in_flight))
        return std::nullopt;
    const double n = row.requests;
    Sample sample;
    sample.client_cpu_us = (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / n;
    sample.wall_us = (seconds_of(CLOCK_MONOTONIC) - wall) * 1e6 / n;
    sample.client_syscalls = client_calls.take() / n;
    sample.server_syscalls = server_calls.take() / n;
    sample.server_cpu_us = (server.cpu_seconds() - server_cpu) * 1e6 / n;
    return sample;
}

// The field to reduce is passed as a member pointer, so one function serves each column. It takes
// the element at half the size: with 9 samples index 4, the true middle, and with 4 samples index
// 2, the upper of the two middle values. No samples give 0.
double median(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples)
        values.push_back(sample.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// CPUs in ascending order, or an empty list if the affinity mask cannot be read.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// Process ID 0 means the calling thread, so threads that already exist keep their own masks.
void pin_self(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

void print(const std::vector<Stack>& stacks, const std::vector<Row>& rows) {
    const bool syscalls = g_syscall_event.has_value();
    std::printf(
        "| request            | stack                       |  wall us | client CPU us | server "
        "CPU us | client/OpenSSL QUIC |%s\n",
        syscalls ? " client syscalls | server syscalls |" : "");
    std::printf(
        "|--------------------|-----------------------------|---------:|--------------:|---------"
        "-----:|--------------------:|%s\n",
        syscalls ? "----------------:|----------------:|" : "");
    for (const Row& row : rows) {
        // The reference column: the OpenSSL QUIC client as configured by default here.
        const Cell& reference = row.cells[1];
        // The reference is found by position, so the default OpenSSL QUIC stack has to stay second
        // in the list built by `main`. A client at 12.0 us against a reference of 10.0 us prints
        // 1.20. If `--only` left the reference out it has no samples, and the ratio prints as 0.00
        // instead of dividing by zero.
        const double reference_cpu = median(reference.samples, &Sample::client_cpu_us);
        for (std::size_t i = 0; i < stacks.size(); ++i) {
            const Cell& cell = row.cells[i];
            if (cell.skipped)
                continue;
            if (cell.samples.empty() || cell.failed) {
                std::printf("| %-18s | %-27s | failed |\n", row.operation.c_str(),
                            stacks[i].name.c_str());
                continue;
            }
            const double client = median(cell.samples, &Sample::client_cpu_us);
            std::printf("| %-18s | %-27s | %8.1f | %13.1f | %13.1f | %19.2f |",
                        row.operation.c_str(), stacks[i].name.c_str(),
                        median(cell.samples, &Sample::wall_us), client,
                        median(cell.samples, &Sample::server_cpu_us),
                        reference.samples.empty() ? 0.0 : client / reference_cpu);
            if (syscalls)
                std::printf(" %15.2f | %15.2f |", median(cell.samples, &Sample::client_syscalls),
                            median(cell.samples, &Sample::server_syscalls));
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    int requests = 2000;
    int bulk_requests = 20;
    bool quick = false;
    int given_rounds = 0;
    int given_requests = 0;
    int syscall_event = 0;
    std::string_view only;  // cells whose "request stack" contains this
    if (!bench::parse_arguments(
            argc, argv, "[--quick] [--rounds N] [--requests N] [--only TEXT] [--syscall-event ID]",
            {{"--quick", &quick},
             {"--rounds", &given_rounds},
             {"--requests", &given_requests},
             {"--only", &only},
             {"--syscall-event", &syscall_event}}))
        return 2;
    if (quick) {
        rounds = 3;
        requests = 300;
        bulk_requests = 4;
    }
    // Explicit counts win over `--quick`; zero or a negative number counts as not given.
    rounds = given_rounds > 0 ? given_rounds : rounds;
    if (given_requests > 0) {
        requests = given_requests;
        // The bulk row gets a hundredth of the requests but at least one: 500 gives 5, and 50
        // gives 1.
        bulk_requests = std::max(1, given_requests / 100);
    }
    g_syscall_event = bench::syscall_tracepoint(
        syscall_event > 0 ? std::optional<std::uint64_t>(syscall_event) : std::nullopt);

    // Read before pinning, because pinning shrinks this thread's mask to a single CPU. With one
    // CPU allowed, client and servers share it; with none known, -1 is passed on and the client
    // stays unpinned.
    const std::vector<int> cpus = allowed_cpus();
    const int client_cpu = cpus.empty() ? -1 : cpus.front();
    const int server_cpu = cpus.size() > 1 ? cpus[1] : client_cpu;
    if (client_cpu >= 0)
        pin_self(client_cpu);

    // A writable array, since `mkdtemp` replaces the X characters in place.
    char directory[] = "/tmp/quic-stacks-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    auto certificates = testserver::generate_certificates(directory);
    if (!certificates) {
        std::fprintf(stderr, "certificates: %s\n", certificates.error().c_str());
        return 1;
    }
    const ServerFiles files{certificates->certificate_path.string(),
                            certificates->key_path.string(), certificates->ca_path.string()};
    // ALPN's wire form puts a length byte before each name, so a protocol of two characters
    // becomes the byte 2 followed by those characters.
    Alpn alpn;
    for (const std::string& protocol : core::generated_alpn_profile().protocols) {
        alpn.wire.push_back(static_cast<char>(protocol.size()));
        alpn.wire += protocol;
    }

    const Bytes small_item{'s', 'm', 'a', 'l', 'l'};
    const Bytes large_item{'b', 'e', 'n', 'c', 'h'};
    const auto get_of = [](const Bytes& item) {
        return bench::frame_bytes(
            core::build_get_request(1, protocol::wire_item_id_from_bytes(item).value()).value());
    };
    // Built once for both the answerer and the 1 MiB row, so the two hold identical bytes.
    const Bytes large_get = get_of(large_item);
    const Answerer answerer(large_get);
    // Also handed to the QUIC clients when they connect, so it must cover the largest `in_flight`
    // of the rows below.
    constexpr int kInFlight = 64;

    // Later code addresses these entries by number, so a new stack or a changed order means
    // updating those indices and the reference column in `print`.
    std::vector<Stack> stacks;
    stacks.push_back({"TLS/TCP, OpenSSL", start_tls_server(files, alpn, answerer, server_cpu),
                      nullptr, nullptr});
    stacks.push_back({"QUIC, OpenSSL", start_openssl_quic_server(files, alpn, answerer, server_cpu),
                      nullptr, nullptr});
    stacks.push_back({"QUIC/OpenSSL single-thread", nullptr, nullptr, nullptr});
    stacks.push_back({"QUIC/OpenSSL implicit", nullptr, nullptr, nullptr});
    stacks.push_back(
        {"QUIC, ngtcp2", start_ngtcp2_server(files, alpn, answerer, server_cpu), nullptr, nullptr});
    if (!stacks[0].server || !stacks[1].server || !stacks[4].server)
        return 1;
    for (Stack& stack : stacks)
        stack.serving = stack.server ? stack.server.get() : stacks[1].server.get();
    // Each OpenSSL QUIC server serves one connection: the variants get servers of their own.
    stacks[2].server = start_openssl_quic_server(files, alpn, answerer, server_cpu);
    stacks[3].server = start_openssl_quic_server(files, alpn, answerer, server_cpu);
    if (!stacks[2].server || !stacks[3].server)
        return 1;
    stacks[2].serving = stacks[2].server.get();
    stacks[3].serving = stacks[3].server.get();
    stacks[0].client = connect_tls_client(stacks[0].serving->port(), files, alpn);
    stacks[1].client = connect_openssl_quic_client(stacks[1].serving->port(), files, alpn,
                                                   kInFlight, OpenSslQuicOptions{});
    stacks[2].client = connect_openssl_quic_client(
        stacks[2].serving->port(), files, alpn, kInFlight,
        OpenSslQuicOptions{.single_thread_domain = true, .explicit_events = true});
    stacks[3].client = connect_openssl_quic_client(
        stacks[3].serving->port(), files, alpn, kInFlight,
        OpenSslQuicOptions{.single_thread_domain = false, .explicit_events = false});
    stacks[4].client = connect_ngtcp2_client(stacks[4].serving->port(), files, alpn, kInFlight);
    for (const Stack& stack : stacks)
        if (!stack.client)
            return 1;

    // The cells start empty and are sized to the number of stacks just below, before anything
    // indexes them.
    std::vector<Row> rows = {
        {"PING", bench::frame_bytes(core::build_ping_request()), requests, 1, {}},
        {"GET 100 B", get_of(small_item), requests, 1, {}},
        {"GET 1 MiB", large_get, bulk_requests, 1, {}},
        {"GET 100 B x64", get_of(small_item), requests, kInFlight, {}},
    };
    for (Row& row : rows) {
        row.cells.resize(stacks.size());
        for (std::size_t i = 0; i < stacks.size(); ++i) {
            const std::string label = row.operation + " " + stacks[i].name;
            Cell& cell = row.cells[i];
            // Without `--only` the text is empty and matches every label. `--only ngtcp2` keeps
            // that stack in each row, while `--only x64` keeps the last row for each stack.
            cell.skipped = label.find(only) == std::string::npos;
            if (!cell.skipped)
                cell.failed =
                    !stacks[i].client->run(row.request, row.requests / 10 + 1, row.in_flight);
        }
    }
    // Each round visits every cell once, so a slow change in the machine's speed is spread over
    // the stacks and does not fall on one of them.
    for (int round = 0; round < rounds; ++round) {
        for (Row& row : rows) {
            for (std::size_t k = 0; k < stacks.size(); ++k) {
                // Which stack goes first turns with the round.
                const std::size_t i = (k + static_cast<std::size_t>(round)) % stacks.size();
                Cell& cell = row.cells[i];
                if (cell.skipped || cell.failed)
                    continue;
                auto sample = measure(stacks[i], row);
                cell.failed = !sample;
                if (sample)
                    cell.samples.push_back(*sample);
            }
        }
    }
    std::printf(
        "%d rounds of %d requests (%d of 1 MiB) per cell, medians; client on CPU %d, "
        "servers on CPU %d\n",
        rounds, requests, bulk_requests, client_cpu, server_cpu);
    print(stacks, rows);
    // Clients go first, so none outlives the server at the other end of its connection. The
    // certificate directory is removed once the servers are gone too.
    for (Stack& stack : stacks)
        stack.client.reset();
    stacks.clear();
    std::filesystem::remove_all(directory);
    return 0;
}
