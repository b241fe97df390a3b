#include "quorvelin/core/client/connection_management.hpp"

#include <algorithm>
#include <chrono>

#include "quorvelin/core/tls/tls_policy.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

// Replacements of ended connections one attempt may make: a server that ends each new
// connection at once must not keep a request reconnecting until its deadline.
constexpr int MAX_ENDED_REPLACEMENTS = 3;
// Turns of the runtime an unsettled connection gets: two take in what had arrived.
constexpr int MAX_SETTLING_TURNS = 2;

ClientError client_closed() {
    return client_errors::ClientClosed{};
}

runtime::Task<runtime::AsyncMutex::Guard> lock_reconnect(runtime::AsyncMutex& lock) {
    co_return co_await lock.lock();
}

// The configured duration, or the longest one the clock type holds.
std::chrono::nanoseconds to_nanoseconds(TimeoutDuration duration) {
    using std::chrono::nanoseconds;
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000 - 1);
    if (duration.seconds >= max_seconds) {
        return nanoseconds::max();
    }
    return std::chrono::seconds(static_cast<std::int64_t>(duration.seconds)) +
           nanoseconds(duration.nanoseconds);
}

// Once a repair has moved the state to Reconnecting, every way out of it but success
// (a failure, or the repair's task being destroyed) leaves the state Failed again, as
// long as the connection it set out to replace is still the current one.
class ReconnectingState {
  public:
    ReconnectingState(ClientCore& core, const TransportConnection& seen)
        : core_(core), seen_(seen) {}
    ReconnectingState(const ReconnectingState&) = delete;
    ReconnectingState& operator=(const ReconnectingState&) = delete;
    ~ReconnectingState() {
        if (armed_) {
            mark_connection_failed(core_, seen_);
        }
    }
    void settled() { armed_ = false; }

  private:
    ClientCore& core_;
    const TransportConnection& seen_;
    bool armed_ = true;
};

}  // namespace

std::expected<std::shared_ptr<TransportConnection>, ClientError> current_connection(
    ClientCore& core) {
    if (core.status().state() == ConnectionState::Closed) {
        return std::unexpected(client_closed());
    }
    return core.connection_slot().current();
}

void mark_connection_failed(ClientCore& core, const TransportConnection& used) {
    core.connection_slot().while_current(
        used, [&core] { core.status().move_to(ConnectionState::Failed); });
}

runtime::Task<std::expected<std::shared_ptr<TransportConnection>, ClientError>>
open_checked_connection(const Transport& transport, const ClientCoreSettings& settings,
                        std::shared_ptr<RequestBudget> budget, std::chrono::nanoseconds timeout) {
    auto opened = co_await transport.open_connection(ConnectionOpenRequest{
        .tls = settings.tls_setup,
        .timeout = timeout,
        .server_address = settings.server_address,
        .server_name = settings.server_name,
        .budget = std::move(budget),
        .max_in_flight = settings.max_in_flight,
    });
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    if (auto checked = check_negotiated_alpn(settings.alpn_profile, opened->negotiated_alpn);
        !checked) {
        opened->connection->close();
        co_return std::unexpected(std::move(checked.error()));
    }
    co_return std::move(opened->connection);
}

runtime::Task<std::expected<void, ClientError>> ensure_connection(
    ClientCore& core, std::shared_ptr<TransportConnection> seen, RequestDeadline deadline) {
    ConnectionStatus& status = core.status();
    if (status.is_closed()) {
        co_return std::unexpected(client_closed());
    }
    if (auto left = remaining_until_deadline(deadline, Operation::ConnectionRetry); !left) {
        co_return std::unexpected(std::move(left.error()));
    }
    if (auto active = core.transport().require_runtime(); !active) {
        co_return std::unexpected(std::move(active.error()));
    }
    auto locked =
        co_await runtime::with_deadline(deadline.instant, lock_reconnect(core.reconnect_lock()));
    if (!locked) {
        co_return std::unexpected(ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
    }
    const runtime::AsyncMutex::Guard reconnect_guard = std::move(*locked);

    if (status.is_closed()) {
        co_return std::unexpected(client_closed());
    }
    if (status.state() == ConnectionState::Connected) {
        co_return std::expected<void, ClientError>{};
    }
    auto current = current_connection(core);
    if (!current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (current->get() != seen.get()) {
        co_return std::expected<void, ClientError>{};
    }
    if (!status.move_to(ConnectionState::Reconnecting)) {
        co_return std::unexpected(client_closed());
    }
    ReconnectingState reconnecting(core, *seen);
    auto left = remaining_until_deadline(deadline, Operation::ConnectionRetry);
    if (!left) {
        co_return std::unexpected(std::move(left.error()));
    }
    const ClientCoreSettings& settings = core.settings();
    auto opened =
        co_await open_checked_connection(core.transport(), settings, core.request_budget(),
                                         std::min(to_nanoseconds(settings.connect_timeout), *left));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    std::shared_ptr<TransportConnection> replacement = std::move(*opened);

    ConnectionSlot::WriteAccess access(core.connection_slot());
    if (access.poisoned()) {
        co_return std::unexpected(connection_state_lock_poisoned());
    }
    if (status.is_closed()) {
        replacement->close();
        co_return std::unexpected(client_closed());
    }
    if (access.connection() != seen) {
        reconnecting.settled();
        replacement->close();
        co_return std::expected<void, ClientError>{};
    }
    reconnecting.settled();
    seen->close();
    access.replace(std::move(replacement));
    if (status.is_closed() || !status.move_to(ConnectionState::Connected)) {
        co_return std::unexpected(client_closed());
    }
    co_return std::expected<void, ClientError>{};
}

runtime::Task<std::expected<void, ClientError>> connection_for_request(ClientCore& core,
                                                                       RequestDeadline deadline) {
    auto current = current_connection(core);
    if (!current) {
        co_return std::unexpected(std::move(current.error()));
    }
    co_return co_await ensure_connection(core, std::move(*current), deadline);
}

runtime::Task<std::expected<std::shared_ptr<TransportConnection>, ClientError>>
connection_after_idle_end(ClientCore& core, std::shared_ptr<TransportConnection> connection,
                          RequestDeadline deadline) {
    int replaced = 0;
    int turns = 0;
    for (;;) {
        const ConnectionLiveness liveness = connection->liveness();
        if (liveness == ConnectionLiveness::Unsettled && turns < MAX_SETTLING_TURNS) {
            ++turns;
            co_await runtime::io_turn();
            continue;
        }
        if (liveness != ConnectionLiveness::Ended) {
            co_return connection;
        }
        if (replaced == MAX_ENDED_REPLACEMENTS) {
            co_return std::unexpected(ClientError(client_errors::Connection{
                "server ended each new connection before a request could be sent"}));
        }
        ++replaced;
        turns = 0;
        mark_connection_failed(core, *connection);
        if (auto repaired = co_await ensure_connection(core, std::move(connection), deadline);
            !repaired) {
            co_return std::unexpected(std::move(repaired.error()));
        }
        auto current = current_connection(core);
        if (!current) {
            co_return std::unexpected(std::move(current.error()));
        }
        connection = std::move(*current);
    }
}

runtime::Task<std::expected<void, ClientError>> reconnect(std::shared_ptr<ClientCore> core) {
    if (core->status().is_closed()) {
        co_return std::unexpected(client_closed());
    }
    const TimeoutDuration timeout = core->settings().connect_timeout;
    auto deadline = request_deadline_from_timeout(timeout.seconds, timeout.nanoseconds);
    if (!deadline) {
        co_return std::unexpected(std::move(deadline.error()));
    }
    auto current = current_connection(*core);
    if (!current) {
        co_return std::unexpected(std::move(current.error()));
    }
    mark_connection_failed(*core, **current);
    co_return co_await ensure_connection(*core, std::move(*current), *deadline);
}

}  // namespace quorvelin::core
