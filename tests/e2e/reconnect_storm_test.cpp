// A loaded client against a server that slows down, freezes or refuses handshakes: it
// keeps to a handful of connections, closes every one it gives up on, and a fresh client
// is answered soon after the load ends. Each row prints its figures; the load lasts 2.5 s
// (QUORVELIN_STORM_LOAD_MS sets another length, for measurements).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <print>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/storm_counts.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

enum class Storm : std::uint8_t {
    SlowReplies,        // every reply 10 ms late, against a 20 ms request timeout
    Frozen,             // the server stops answering for 1.5 s, then carries on
    RefusedHandshakes,  // the server ends the connection, then refuses handshakes for 2 s
};

struct StormRow {
    Storm storm;
    const char* name;
};

constexpr StormRow STORM_ROWS[] = {
    {Storm::SlowReplies, "10 ms replies, 20 ms timeout"},
    {Storm::Frozen, "server frozen 1.5 s"},
    {Storm::RefusedHandshakes, "handshakes refused 2 s"},
};

constexpr int LOAD_TASKS = 12;
constexpr auto REQUEST_TIMEOUT = 20ms;
constexpr auto CONNECT_TIMEOUT = 1s;
constexpr auto FAULT_AFTER = 300ms;
// A few connects within a fault's span; the storm this guards against opened hundreds a
// second, each left half-open. TLS over TCP, whose connection each timed-out exchange costs,
// reconnects against slow replies as often as its back-off lets it: about once a second.
constexpr std::size_t HANDFUL = 12;

milliseconds load_length() {
    if (const char* text = std::getenv("QUORVELIN_STORM_LOAD_MS")) {
        return milliseconds(std::strtoul(text, nullptr, 10));
    }
    return 2500ms;
}

struct Figures {
    std::size_t opened = 0;    // connections the server accepted during the load
    std::size_t unclosed = 0;  // of those, closed by neither side once the client is gone
    milliseconds recovery{};   // from the load's end to a fresh client's first answer
    milliseconds server_cpu{};
    std::size_t answered = 0;
    std::size_t failed = 0;
};

template <class Flavor>
class ReconnectStorm : public TestServerCores<Flavor> {
  protected:
    void start_server(Storm storm) {
        this->server_.reset();
        ts::ServerOptions options;
        options.reply_delay = storm == Storm::SlowReplies ? milliseconds(10) : milliseconds(0);
        auto server = ts::TestServer::start(std::move(options));
        ASSERT_TRUE(server) << server.error();
        this->server_ = std::move(*server);
        this->server_->store().execute(
            {ts::Opcode::NamespaceOpen, 0,
             ts::requests::NamespaceOpen{bytes_of("items"), true, ts::WirePolicy{}}});
    }

    ClientSetup short_timeouts() const {
        return {.request_timeout = REQUEST_TIMEOUT,
                .connect_timeout = CONNECT_TIMEOUT,
                .max_attempts = 2};
    }

    runtime::Task<void> load(std::shared_ptr<ClientCore> core, int task, runtime::Instant end,
                             Figures& figures) {
        const ItemId item = item_id_from_bytes(bytes_of("key " + std::to_string(task))).value();
        while (runtime::Clock::now() < end) {
            auto stored = co_await set(core, 1, item,
                                       BudgetedValue{std::vector<std::uint8_t>(500, 'v'), nullptr},
                                       SetOptions{});
            ++(stored ? figures.answered : figures.failed);
            auto read = co_await get(core, 1, item);
            ++(read ? figures.answered : figures.failed);
        }
    }

    runtime::Task<void> inflict(Storm storm) {
        co_await runtime::sleep_for(FAULT_AFTER);
        ts::TestServer& server = *this->server_;
        switch (storm) {
            case Storm::SlowReplies:
                break;
            case Storm::Frozen:
                server.stall_for(1500ms);
                break;
            case Storm::RefusedHandshakes:
                server.add_fault(
                    ts::ConnectionFault{.times = 0, .handshake = ts::HandshakeFault::Refuse});
                server.add_fault(ts::RequestFault{.cut = ts::Cut::CloseAfterReply});
                co_await runtime::sleep_for(2s);
                server.clear_faults();
                break;
        }
    }

    runtime::Task<void> storm_load(std::shared_ptr<ClientCore> core, Storm storm,
                                   Figures& figures) {
        const runtime::Instant end = runtime::Clock::now() + load_length();
        int running = LOAD_TASKS;
        auto one = [&](int task) -> runtime::Task<void> {
            co_await load(core, task, end, figures);
            --running;
        };
        auto& scheduler = runtime::current_scheduler();
        for (int task = 0; task < LOAD_TASKS; ++task) {
            scheduler.spawn(one(task));
        }
        co_await inflict(storm);
        while (running > 0) {
            co_await runtime::sleep_for(5ms);
        }
    }

    // A fresh client with the same short timeouts, until its first answer.
    bool fresh_client_answers(std::chrono::steady_clock::time_point give_up) {
        while (std::chrono::steady_clock::now() < give_up) {
            auto fresh = this->connect(short_timeouts());
            const bool answered = fresh && this->run(ping(*fresh));
            this->cores_.clear();
            if (answered) {
                return true;
            }
        }
        return false;
    }

    Figures run_row(Storm storm) {
        Figures figures;
        start_server(storm);
        const ts::EventLog& log = this->server_->log();
        auto core = this->connected(short_timeouts());
        if (!core) {
            return figures;
        }
        const auto cpu_before = this->server_->quic_thread_cpu();
        this->run(storm_load(core, storm, figures));
        const auto ended = std::chrono::steady_clock::now();
        figures.server_cpu =
            std::chrono::duration_cast<milliseconds>(this->server_->quic_thread_cpu() - cpu_before);

        // The loaded client goes; what it closes leaves while the runtime turns.
        this->cores_.clear();
        core.reset();
        EXPECT_TRUE(fresh_client_answers(std::chrono::steady_clock::now() + 30s));
        figures.recovery =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - ended);
        // The connected client's first connection counts too.
        storm::StormConnections connections(log, ended);
        figures.opened = connections.opened();
        auto unclosed = [&connections] { return connections.unclosed(); };
        // The closes arrive while the runtime turns. A frozen server may also make a stray
        // half-open connection of Initials a client resent before its close: the server's
        // handshake limit (2 s) ends it.
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (unclosed() > 0 && std::chrono::steady_clock::now() < give_up) {
            this->run([]() -> runtime::Task<void> { co_await runtime::sleep_for(50ms); }());
        }
        figures.unclosed = unclosed();
        return figures;
    }
};

TYPED_TEST_SUITE(ReconnectStorm, AllFlavors, FlavorNames);

TYPED_TEST(ReconnectStorm, KeepsAHandfulOfConnectionsClosesThemAndRecovers) {
    const std::string flavor = FlavorNames::GetName<TypeParam>(0);
    for (const StormRow& row : STORM_ROWS) {
        SCOPED_TRACE(row.name);
        const Figures figures = this->run_row(row.storm);
        std::println(
            "storm {:<11} {:<30} connections {:>4}  unclosed {:>4}  fresh client "
            "answered after {:>5} ms  server QUIC thread CPU {:>5} ms  answered {:>6}  "
            "failed {:>6}",
            flavor, row.name, figures.opened, figures.unclosed, figures.recovery.count(),
            figures.server_cpu.count(), figures.answered, figures.failed);
        EXPECT_LE(figures.opened, HANDFUL);
        EXPECT_EQ(figures.unclosed, 0u);
        // The target is one second; the bound leaves room for a loaded machine.
        EXPECT_LT(figures.recovery, 3s);
    }
}

template <class Flavor>
class AbandonedHandshake : public TestServerCores<Flavor> {};

TYPED_TEST_SUITE(AbandonedHandshake, QuicFlavors, FlavorNames);

// A connect that runs out of time closes its half-open connection: the server hears of it
// at once (or as soon as it looks again), not at its idle timeout.
TYPED_TEST(AbandonedHandshake, IsClosedForTheServer) {
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "server frozen" : "handshake stalled");
        this->server_.reset();
        auto fresh = ts::TestServer::start();
        ASSERT_TRUE(fresh) << fresh.error();
        this->server_ = std::move(*fresh);
        ts::TestServer& server = *this->server_;
        if (frozen) {
            server.stall_for(1s);
        } else {
            server.add_fault(ts::ConnectionFault{.handshake = ts::HandshakeFault::Stall});
        }
        EXPECT_FALSE(this->connect({.connect_timeout = 300ms}));
        // The runtime turns meanwhile: the close leaves from a task of its own. (A frozen
        // server may make a second, stray connection of Initials that were resent before the
        // close; it gives that one up itself.)
        auto handshake_closed = [&server]() -> std::optional<ts::Event> {
            const auto accepted = server.log().of_kind(ts::EventKind::ConnectionAccepted);
            for (const ts::Event& closed : server.log().of_kind(ts::EventKind::ConnectionClosed)) {
                if (!accepted.empty() && closed.connection == accepted.front().connection) {
                    return closed;
                }
            }
            return std::nullopt;
        };
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!handshake_closed() && std::chrono::steady_clock::now() < give_up) {
            this->run([]() -> runtime::Task<void> { co_await runtime::sleep_for(50ms); }());
        }
        const auto closed = handshake_closed();
        ASSERT_TRUE(closed);
        EXPECT_TRUE(closed->by_peer);
    }
}

}  // namespace
}  // namespace quorvelin::core
