// The storm table through the interfaces users call: the C interface's synchronous and
// asynchronous calls and the scripting host's exports, each against a server whose replies
// come late, that freezes, or that closes every connection right after its handshake. Per
// row: the connections the server accepted during the load, those of them left closed by
// neither side once the client is gone, and how long until a fresh client is answered.
//
// The scripting host has fixed timeouts (5 s connect, 2 s a request), so its faults are
// stretched to matter: replies 2.1 s late, the server frozen 4.5 s.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <print>
#include <string>
#include <thread>
#include <vector>

#include "e2e/storm_counts.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::interface_storm {
namespace {

namespace ts = testserver;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

enum class Interface : std::uint8_t { CSync, CAsync, ScriptingHost };
enum class Fault : std::uint8_t {
    SlowReplies,      // replies later than the request timeout allows (or just within it)
    Frozen,           // the server stops answering anything for a while
    AcceptThenClose,  // every connection closed by the server right after its handshake
};

struct Row {
    Interface interface;
    ts::Transport transport;
    Fault fault;
};

std::string name_of(const Row& row) {
    constexpr std::array interfaces{"CSync", "CAsync", "ScriptingHost"};
    constexpr std::array faults{"SlowReplies", "Frozen", "AcceptThenClose"};
    return std::string(interfaces[static_cast<int>(row.interface)]) +
           (row.transport == ts::Transport::Tcp ? "_TlsOverTcp_" : "_Quic_") +
           faults[static_cast<int>(row.fault)];
}

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    for (const Fault fault : {Fault::SlowReplies, Fault::Frozen, Fault::AcceptThenClose}) {
        for (const Interface interface : {Interface::CSync, Interface::CAsync}) {
            for (const ts::Transport transport : {ts::Transport::Tcp, ts::Transport::Quic}) {
                rows.push_back({interface, transport, fault});
            }
        }
        // The scripting host speaks QUIC only.
        rows.push_back({Interface::ScriptingHost, ts::Transport::Quic, fault});
    }
    return rows;
}

constexpr int LOAD_THREADS = 12;
constexpr auto C_REQUEST_TIMEOUT = 20ms;
constexpr milliseconds C_CONNECT_TIMEOUT = 1s;
constexpr auto SCRIPTING_REQUEST_TIMEOUT = 2s;
constexpr auto FAULT_AFTER = 300ms;
// As the core's storm table: the back-off lets about nine connects through in 2.5 s of a
// fault that costs every connection at once, and about one a second after that.
constexpr std::size_t HANDFUL = 12;

struct Timing {
    milliseconds load;
    milliseconds reply_delay;  // SlowReplies
    milliseconds freeze;       // Frozen
};

Timing timing_of(const Row& row) {
    if (row.interface != Interface::ScriptingHost) {
        return {.load = 2500ms, .reply_delay = 10ms, .freeze = 1500ms};
    }
    // Replies a little past the 2 s timeout, a freeze past one whole timeout of silence, and
    // loads long enough for a few of those calls.
    return {.load = row.fault == Fault::AcceptThenClose ? 2500ms : 6000ms,
            .reply_delay = SCRIPTING_REQUEST_TIMEOUT + 100ms,
            .freeze = 4500ms};
}

struct Figures {
    std::size_t opened = 0;
    std::size_t unclosed = 0;
    milliseconds recovery{};
    std::size_t answered = 0;
    std::size_t failed = 0;
};

struct NativeFree {
    void operator()(QuorvelinNativeClient* client) const { quorvelin_client_free(client); }
    void operator()(QuorvelinNativeResult* result) const { quorvelin_client_result_free(result); }
    void operator()(QuorvelinNativeRequest* request) const {
        quorvelin_client_request_free(request);
    }
    void operator()(QuorvelinPythonClient* client) const { quorvelin_python_client_free(client); }
    void operator()(QuorvelinPythonResult* result) const { quorvelin_python_result_free(result); }
};
template <class T>
using Owned = std::unique_ptr<T, NativeFree>;

const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool answered(const QuorvelinNativeResult* result) {
    const std::uint32_t status = quorvelin_client_result_status(result);
    return status == QUORVELIN_RESULT_STATUS_OK || status == QUORVELIN_RESULT_STATUS_NOT_FOUND ||
           status == QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME;
}

class InterfaceStorm : public ::testing::TestWithParam<Row> {
  protected:
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        if (server_) {
            server_->stop();
        }
    }

    void start_server() {
        ts::ServerOptions options;
        if (GetParam().fault == Fault::SlowReplies &&
            GetParam().interface != Interface::ScriptingHost) {
            options.reply_delay = timing_of(GetParam()).reply_delay;
        }
        auto server = ts::TestServer::start(std::move(options));
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        std::ifstream in(server_->ca_path(), std::ios::binary);
        ca_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (GetParam().interface == Interface::ScriptingHost) {
            // The scripting host trusts the process's roots only.
            ::setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
        }
    }

    std::string address() const {
        const std::uint16_t port =
            GetParam().transport == ts::Transport::Tcp ? server_->tcp_port() : server_->quic_port();
        return "127.0.0.1:" + std::to_string(port);
    }

    Owned<QuorvelinNativeClient> connect_c(std::string* why = nullptr) const {
        const std::string where = address();
        const std::string name = "localhost";
        QuorvelinNativeConnectOptions options{};
        options.address = bytes(where);
        options.address_len = where.size();
        options.server_name = bytes(name);
        options.server_name_len = name.size();
        options.certificate = ca_.data();
        options.certificate_len = ca_.size();
        options.connect_timeout_ms = C_CONNECT_TIMEOUT.count();
        options.request_timeout_ms = C_REQUEST_TIMEOUT.count();
        const std::uint32_t selector = GetParam().transport == ts::Transport::Tcp
                                           ? QUORVELIN_TRANSPORT_TLS_OVER_TCP
                                           : QUORVELIN_TRANSPORT_QUIC;
        Owned<QuorvelinNativeResult> result(quorvelin_client_connect_transport(&options, selector));
        Owned<QuorvelinNativeClient> client(quorvelin_client_result_take_client(result.get()));
        if (!client && why != nullptr) {
            *why = std::string(
                reinterpret_cast<const char*>(quorvelin_client_result_data(result.get())),
                quorvelin_client_result_data_length(result.get()));
        }
        return client;
    }

    Owned<QuorvelinPythonClient> connect_scripting() const {
        const std::string where = address();
        Owned<QuorvelinPythonResult> result(quorvelin_python_connect(bytes(where), where.size()));
        return Owned<QuorvelinPythonClient>(quorvelin_python_result_take_client(result.get()));
    }

    // A SET then a GET of its own item, over and over, on each of LOAD_THREADS threads.
    void load_c_sync(QuorvelinNativeClient* client, Clock::time_point end, Figures& figures) {
        std::atomic<std::size_t> ok{0};
        std::atomic<std::size_t> failed{0};
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < LOAD_THREADS; ++thread) {
            threads.emplace_back([&, thread] {
                const std::string id = "key " + std::to_string(thread);
                const std::string value(500, 'v');
                while (Clock::now() < end) {
                    Owned<QuorvelinNativeResult> stored(quorvelin_client_execute_raw(
                        client, QUORVELIN_OPERATION_SET, bytes(id), id.size(), bytes(value),
                        value.size(), 0, 0, 0));
                    ++(answered(stored.get()) ? ok : failed);
                    Owned<QuorvelinNativeResult> read(
                        quorvelin_client_execute_raw(client, QUORVELIN_OPERATION_GET, bytes(id),
                                                     id.size(), nullptr, 0, 0, 0, 0));
                    ++(answered(read.get()) ? ok : failed);
                }
            });
        }
        threads.clear();
        figures.answered = ok;
        figures.failed = failed;
    }

    // LOAD_THREADS requests kept in flight from one thread, reaped from the completion
    // descriptor as an event loop does.
    void load_c_async(QuorvelinNativeClient* client, Clock::time_point end, Figures& figures) {
        const std::string value(500, 'v');
        std::array<std::string, LOAD_THREADS> ids;
        for (int slot = 0; slot < LOAD_THREADS; ++slot) {
            ids[slot] = "key " + std::to_string(slot);
        }
        std::size_t in_flight = 0;
        std::uint64_t sent = 0;
        auto submit = [&](std::uint64_t slot) {
            const std::string& id = ids[slot];
            const bool is_set = (sent++ % 2) == 0;
            QuorvelinNativeRequest* request = quorvelin_client_execute_raw_async(
                client, is_set ? QUORVELIN_OPERATION_SET : QUORVELIN_OPERATION_GET, bytes(id),
                id.size(), is_set ? bytes(value) : nullptr, is_set ? value.size() : 0, 0, 0, 0);
            if (quorvelin_client_request_watch(request, slot) == QUORVELIN_WATCH_ACCEPTED) {
                ++in_flight;
            } else {
                quorvelin_client_request_free(request);
                ++figures.failed;
            }
        };
        for (std::uint64_t slot = 0; slot < LOAD_THREADS; ++slot) {
            submit(slot);
        }
        pollfd descriptor{quorvelin_client_completion_fd(client), POLLIN, 0};
        std::array<QuorvelinNativeSettled, LOAD_THREADS> settled{};
        while (in_flight > 0) {
            ::poll(&descriptor, 1, 100);
            const std::size_t taken =
                quorvelin_client_completions_take_results(client, settled.data(), settled.size());
            for (std::size_t i = 0; i < taken; ++i) {
                Owned<QuorvelinNativeResult> result(settled[i].result);
                ++(answered(result.get()) ? figures.answered : figures.failed);
                --in_flight;
                if (Clock::now() < end) {
                    submit(settled[i].tag);
                }
            }
        }
    }

    // The scripting host's client serves one call at a time: one thread keeps it busy.
    void load_scripting(QuorvelinPythonClient* client, Clock::time_point end, Figures& figures) {
        const std::vector<std::uint8_t> key{0x61, 'k'};
        const std::vector<std::uint8_t> value{0xA1, 0x61, 'a', 0x01};
        while (Clock::now() < end) {
            Owned<QuorvelinPythonResult> stored(
                quorvelin_python_set(client, key.data(), key.size(), value.data(), value.size()));
            const std::uint32_t kind = quorvelin_python_result_kind(stored.get());
            ++(kind == QUORVELIN_RESULT_KIND_CREATED || kind == QUORVELIN_RESULT_KIND_REPLACED
                   ? figures.answered
                   : figures.failed);
            Owned<QuorvelinPythonResult> read(quorvelin_python_get(client, key.data(), key.size()));
            ++(quorvelin_python_result_kind(read.get()) == QUORVELIN_RESULT_KIND_VALUE
                   ? figures.answered
                   : figures.failed);
        }
    }

    void inflict(const Timing& timing) {
        std::this_thread::sleep_for(FAULT_AFTER);
        switch (GetParam().fault) {
            case Fault::SlowReplies:
                if (GetParam().interface == Interface::ScriptingHost) {
                    server_->add_fault(
                        ts::RequestFault{.times = 0, .delay_before_header = timing.reply_delay});
                }
                break;
            case Fault::Frozen:
                server_->stall_for(timing.freeze);
                break;
            case Fault::AcceptThenClose:
                server_->add_fault(ts::ConnectionFault{.times = 0, .close_after_handshake = true});
                // The connection in use goes too, after its next reply.
                server_->add_fault(ts::RequestFault{.cut = ts::Cut::CloseAfterReply});
                break;
        }
    }

    // A fresh client with the row's timeouts, until its first answer.
    bool fresh_client_answers(Clock::time_point give_up) const {
        while (Clock::now() < give_up) {
            if (GetParam().interface == Interface::ScriptingHost) {
                const std::vector<std::uint8_t> key{0x61, 'k'};
                if (auto fresh = connect_scripting()) {
                    Owned<QuorvelinPythonResult> read(
                        quorvelin_python_get(fresh.get(), key.data(), key.size()));
                    const std::uint32_t kind = quorvelin_python_result_kind(read.get());
                    if (kind == QUORVELIN_RESULT_KIND_VALUE ||
                        kind == QUORVELIN_RESULT_KIND_NOT_FOUND) {
                        return true;
                    }
                }
            } else if (auto fresh = connect_c()) {
                Owned<QuorvelinNativeResult> pong(quorvelin_client_execute_raw(
                    fresh.get(), QUORVELIN_OPERATION_PING, nullptr, 0, nullptr, 0, 0, 0, 0));
                if (answered(pong.get())) {
                    return true;
                }
            }
        }
        return false;
    }

    Figures run_row() {
        Figures figures;
        const Timing timing = timing_of(GetParam());
        const bool scripting = GetParam().interface == Interface::ScriptingHost;
        std::string why;
        Owned<QuorvelinNativeClient> c_client = scripting ? nullptr : connect_c(&why);
        Owned<QuorvelinPythonClient> host_client = scripting ? connect_scripting() : nullptr;
        if (!c_client && !host_client) {
            ADD_FAILURE() << "the load's client did not connect: " << why;
            return figures;
        }
        const Clock::time_point end = Clock::now() + timing.load;
        std::jthread fault([&] { inflict(timing); });
        switch (GetParam().interface) {
            case Interface::CSync:
                load_c_sync(c_client.get(), end, figures);
                break;
            case Interface::CAsync:
                load_c_async(c_client.get(), end, figures);
                break;
            case Interface::ScriptingHost:
                load_scripting(host_client.get(), end, figures);
                break;
        }
        fault.join();
        const Clock::time_point ended = Clock::now();
        server_->clear_faults();

        c_client.reset();
        host_client.reset();
        EXPECT_TRUE(fresh_client_answers(Clock::now() + 30s));
        figures.recovery = std::chrono::duration_cast<milliseconds>(Clock::now() - ended);

        storm::StormConnections connections(server_->log(), ended);
        figures.opened = connections.opened();
        auto unclosed = [&connections] { return connections.unclosed(); };
        // Closes may still be on their way; a frozen QUIC server's stray connection of resent
        // Initials ends at its handshake limit (2 s).
        const Clock::time_point give_up = Clock::now() + 3s;
        while (unclosed() > 0 && Clock::now() < give_up) {
            std::this_thread::sleep_for(50ms);
        }
        figures.unclosed = unclosed();
        return figures;
    }

    std::unique_ptr<ts::TestServer> server_;
    std::vector<std::uint8_t> ca_;
};

TEST_P(InterfaceStorm, KeepsAHandfulOfConnectionsClosesThemAndRecovers) {
    start_server();
    if (HasFatalFailure()) {
        return;
    }
    const Figures figures = run_row();
    std::println(
        "interface storm {:<36} connections {:>4}  unclosed {:>4}  fresh client answered after "
        "{:>5} ms  answered {:>6}  failed {:>6}",
        name_of(GetParam()), figures.opened, figures.unclosed, figures.recovery.count(),
        figures.answered, figures.failed);
    EXPECT_EQ(figures.unclosed, 0u);
    // The target is one second; the bound leaves room for a loaded machine.
    EXPECT_LT(figures.recovery, 3s);
    EXPECT_LE(figures.opened, HANDFUL);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterfaceStorm, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return name_of(row.param);
                         });

}  // namespace
}  // namespace quorvelin::interface_storm
