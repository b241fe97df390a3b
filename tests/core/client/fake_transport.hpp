/*
 * Plays the server side of a client core in memory, so that tests can script failures and delays
 * and then read back what the client did. A test fills a FakeWorld and gets a core from fake_core;
 * the transport opens numbered connections, each lane acquired takes the next script from the
 * front of the queue, and the lane records the frame sent and replays the scripted response.
 * Connections, lanes and the transport hold plain references to the world, so it must outlive the
 * core. The world has no lock of its own.
 */
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/protocol/vu128.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core::testing {

using Bytes = std::vector<std::uint8_t>;

// What one scripted attempt does on its lane.
struct LaneScript {
    // The three errors belong to successive stages, so an earlier one hides the later: with an
    // acquire error there is no lane to send or read on.
    std::optional<ClientError> acquire_error{};
    std::optional<ClientError> send_error{};
    std::optional<ClientError> read_error{};
    Bytes response{};  // header and payload, read when nothing above fails
    std::chrono::milliseconds read_delay{0};
    // When set, the response is read only once this is notified.
    runtime::Notify* held_until = nullptr;
};

// Lays out a response as read_response takes it apart: the status byte, the request ID, the
// payload length, then the payload. The length comes from the payload itself, so the two agree.
inline Bytes response_bytes(std::uint8_t status, std::uint64_t request_id, const Bytes& payload) {
    Bytes out{status};
    for (const std::uint64_t value : {request_id, std::uint64_t{payload.size()}}) {
        const auto encoded = protocol::encode_vu128(value);
        out.insert(out.end(), encoded.view().begin(), encoded.view().end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct FakeWorld {
    std::deque<LaneScript> scripts;
    std::vector<Bytes> sent;           // every frame handed to a lane, flattened
    std::vector<std::size_t> sent_on;  // the connection number of each
    // One entry for each open_connection call, added before any delay or scripted failure. An open
    // that fails or never finishes is therefore counted here but not in opened.
    std::vector<std::chrono::nanoseconds> open_timeouts;
    std::deque<std::optional<ClientError>> open_results;  // nothing: success
    std::string alpn = "quorvelin/1";
    // Also the source of connection numbers: it is raised before a connection is made, so the
    // first one is number 1.
    std::size_t opened = 0;
    std::size_t closed = 0;
    std::size_t released = 0;
    std::chrono::milliseconds open_delay{0};
    // When set, each connect ends only once this is notified.
    runtime::Notify* opens_held_until = nullptr;
};

class FakeLane final : public TransportLane {
  public:
    FakeLane(FakeWorld& world, std::size_t connection, LaneScript script,
             std::shared_ptr<RequestBudget> budget)
        : world_(world),
          connection_(connection),
          script_(std::move(script)),
          budget_(std::move(budget)) {}

    runtime::Task<std::expected<void, ClientError>> send_counted_request(
        EncodedRequest request, RequestDeadline, RequestBudgetReservation counted) override {
        // Given back before the whole frame is reserved, so that the two amounts are not held at
        // the same time.
        counted.reset();
        auto held =
            try_reserve_request_budget(budget_, encoded_request_frame(request).total_length());
        if (!held) {
            co_return std::unexpected(held.error());
        }
        // Recorded before the scripted send error is looked at: a send that fails this way still
        // appears in sent, while one refused by the budget does not.
        world_.sent.push_back(protocol::outgoing_frame_bytes(encoded_request_frame(request)));
        world_.sent_on.push_back(connection_);
        if (script_.send_error) {
            co_return std::unexpected(*script_.send_error);
        }
        co_return std::expected<void, ClientError>{};
    }

    // Waits as scripted, then reports the read error or builds a frame from the scripted bytes.
    // The caller's slot is filled on success only. The deadline bounds read_delay, not the wait on
    // held_until.
    runtime::Task<std::expected<void, ClientError>> read_response(
        RequestDeadline deadline, std::uint64_t,
        std::optional<protocol::IncomingFrame>& into) override {
        if (script_.held_until != nullptr) {
            co_await script_.held_until->notified();
        }
        if (script_.read_delay.count() > 0) {
            // The delay is passed as a parameter because a coroutine copies its parameters into
            // its own frame; a capture would live in the lambda object instead.
            auto slept = co_await runtime::with_deadline(
                deadline.instant, [](std::chrono::milliseconds d) -> runtime::Task<void> {
                    co_await runtime::sleep_for(d);
                }(script_.read_delay));
            if (!slept) {
                co_return std::unexpected(
                    ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
            }
        }
        if (script_.read_error) {
            co_return std::unexpected(*script_.read_error);
        }
        protocol::ResponseHeaderBuffer header;
        std::size_t at = 0;
        // Feeds the header one byte at a time until it parses or fails to, which leaves at on the
        // first payload byte. If the response ends sooner, as the default empty one does, at()
        // throws.
        for (;;) {
            (void)header.push(script_.response.at(at++));
            auto parsed = protocol::parse_response_header(header.bytes());
            if (!parsed || parsed->has_value()) {
                break;
            }
        }
        Bytes body(script_.response.begin() + static_cast<std::ptrdiff_t>(at),
                   script_.response.end());
        // Held by the lane until take_response_reservation moves it out. value() throws if the
        // budget refuses, so a test needs room for the body.
        reservation_ = try_reserve_request_budget(budget_, body.size()).value();
        auto frame = protocol::incoming_frame_new(header, std::move(body));
        if (!frame) {
            co_return std::unexpected(ClientError(client_errors::Protocol{"bad scripted frame"}));
        }
        into.emplace(std::move(*frame));
        co_return std::expected<void, ClientError>{};
    }

    RequestBudgetReservation take_response_reservation() override {
        return std::move(reservation_);
    }
    void release() override { ++world_.released; }

  private:
    FakeWorld& world_;
    std::size_t connection_;
    LaneScript script_;
    std::shared_ptr<RequestBudget> budget_;
    RequestBudgetReservation reservation_;
};

class FakeConnection final : public TransportConnection {
  public:
    FakeConnection(FakeWorld& world, std::size_t number, std::shared_ptr<RequestBudget> budget)
        : world_(world), number_(number), budget_(std::move(budget)) {}

    runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>> acquire_lane(
        RequestDeadline deadline) override {
        // Checked before a script is taken, so a call whose deadline has passed leaves the queue
        // as it was.
        if (auto left = remaining_until_deadline(deadline, Operation::StreamAcquisition); !left) {
            co_return std::unexpected(left.error());
        }
        LaneScript script;
        // An empty queue gives a default script, which acquires and sends without a scripted
        // error. A script with an acquire error is used up as well, so a retry gets the next one.
        if (!world_.scripts.empty()) {
            script = std::move(world_.scripts.front());
            world_.scripts.pop_front();
        }
        if (script.acquire_error) {
            co_return std::unexpected(*script.acquire_error);
        }
        co_return std::make_unique<FakeLane>(world_, number_, std::move(script), budget_);
    }
    void close() override {
        // A second close() changes nothing, so the world counts connections closed, not calls.
        if (!closed_) {
            closed_ = true;
            ++world_.closed;
        }
    }
    bool closed() const { return closed_; }
    std::size_t number() const { return number_; }

  private:
    FakeWorld& world_;
    std::size_t number_;
    std::shared_ptr<RequestBudget> budget_;
    bool closed_ = false;
};

class FakeTransport final : public Transport {
  public:
    explicit FakeTransport(FakeWorld& world) : world_(world) {}

    std::expected<void, ClientError> require_runtime() const override {
        if (runtime::Scheduler::current() == nullptr) {
            return std::unexpected(ClientError(client_errors::Connection{"no runtime"}));
        }
        return {};
    }
    runtime::Task<std::expected<runtime::SocketAddress, ClientError>> resolve_server_address(
        std::string, std::uint16_t port, std::optional<runtime::SocketAddress> literal,
        std::chrono::nanoseconds) const override {
        co_return literal.value_or(runtime::SocketAddress::ipv4_loopback(port));
    }
    runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const override {
        world_.open_timeouts.push_back(request.timeout);
        if (world_.open_delay.count() > 0) {
            co_await runtime::sleep_for(world_.open_delay);
        }
        if (world_.opens_held_until != nullptr) {
            co_await world_.opens_held_until->notified();
        }
        // Looked at after the waits, so a scripted failure takes as long as a success would. One
        // entry is used up per open, and an empty queue means success.
        if (!world_.open_results.empty()) {
            auto result = std::move(world_.open_results.front());
            world_.open_results.pop_front();
            if (result) {
                co_return std::unexpected(*result);
            }
        }
        ++world_.opened;
        co_return OpenedConnection{
            std::make_shared<FakeConnection>(world_, world_.opened, request.budget),
            Bytes(world_.alpn.begin(), world_.alpn.end())};
    }

  private:
    FakeWorld& world_;
};

// Fills in only what the test left empty or zero, so a zero timeout passed here becomes five
// seconds.
inline std::shared_ptr<ClientCore> fake_core(FakeWorld& world, ClientCoreSettings settings = {}) {
    if (settings.alpn_profile.protocols.empty()) {
        settings.alpn_profile = AlpnProfile{{"quorvelin/1"}, 1};
    }
    if (settings.request_timeout == TimeoutDuration{}) {
        settings.request_timeout = {5, 0};
    }
    if (settings.connect_timeout == TimeoutDuration{}) {
        settings.connect_timeout = {5, 0};
    }
    auto budget = new_request_budget(1 << 20);
    // The first connection does not go through open_connection, so it is counted by hand and
    // leaves open_timeouts and open_results alone. After one reconnect, opened is 2 and
    // open_timeouts has one entry.
    ++world.opened;
    // Takes its copy of the budget before the core is given the original by move; both then charge
    // the same one.
    auto first = std::make_shared<FakeConnection>(world, world.opened, budget);
    return std::make_shared<ClientCore>(std::make_shared<FakeTransport>(world), std::move(settings),
                                        std::move(budget), std::move(first));
}

}  // namespace quorvelin::core::testing
