#include "quorvelin/core/client/connection_management.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "quorvelin/core/tls/tls_policy.hpp"
#include "quorvelin/runtime/scheduler.hpp"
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

// Until the flight has settled; the caller bounds the wait.
runtime::Task<void> until_settled(std::shared_ptr<PendingConnect> pending) {
    while (!pending->outcome) {
        co_await pending->settled.notified();
    }
}

// The flight's end on every way out of its task: a connect task destroyed before it
// settled (its runtime went away) settles the flight with a failure and leaves the state
// Failed, so no request waits for a connect that will never come. The connection it
// replaces is held weakly, as the client is: a client freed while the connect waits out
// its back-off closes that connection at once, not when its runtime drops the task, by
// which time nothing would send the close.
class FlightUnderway {
  public:
    FlightUnderway(std::weak_ptr<ClientCore> owner, std::weak_ptr<TransportConnection> seen,
                   std::shared_ptr<PendingConnect> pending)
        : owner_(std::move(owner)), seen_(std::move(seen)), pending_(std::move(pending)) {}
    FlightUnderway(const FlightUnderway&) = delete;
    FlightUnderway& operator=(const FlightUnderway&) = delete;
    ~FlightUnderway() {
        if (pending_->outcome) {
            return;
        }
        const auto core = owner_.lock();
        if (!core) {
            pending_->outcome = std::unexpected(client_closed());
            pending_->settled.notify_all();
            return;
        }
        if (const auto seen = seen_.lock()) {
            mark_connection_failed(*core, *seen);
        }
        core->reconnect_flight().settle(
            pending_, std::unexpected(ClientError(
                          client_errors::Connection{"connect was abandoned before it finished"})));
    }
    // Empty once the client let go of it: it was replaced, or the client freed.
    std::shared_ptr<TransportConnection> seen() const { return seen_.lock(); }

  private:
    std::weak_ptr<ClientCore> owner_;
    std::weak_ptr<TransportConnection> seen_;
    std::shared_ptr<PendingConnect> pending_;
};

// Puts what the connect opened in place of `seen`, when `seen` is still current and the
// client still open; closes it otherwise. An empty `seen` is current no more.
std::expected<void, ClientError> install_replacement(
    ClientCore& core, const std::shared_ptr<TransportConnection>& seen,
    std::expected<std::shared_ptr<TransportConnection>, ClientError> opened) {
    ConnectionStatus& status = core.status();
    ReconnectFlight& flight = core.reconnect_flight();
    flight.connect_ended(runtime::Clock::now());
    if (!opened) {
        if (seen) {
            mark_connection_failed(core, *seen);
        }
        return std::unexpected(std::move(opened.error()));
    }
    std::shared_ptr<TransportConnection> replacement = std::move(*opened);
    ConnectionSlot::WriteAccess access(core.connection_slot());
    if (access.poisoned()) {
        replacement->close();
        return std::unexpected(connection_state_lock_poisoned());
    }
    if (status.is_closed()) {
        replacement->close();
        return std::unexpected(client_closed());
    }
    if (!seen || access.connection() != seen) {
        replacement->close();
        return {};
    }
    seen->close();
    access.replace(std::move(replacement));
    if (status.is_closed() || !status.move_to(ConnectionState::Connected)) {
        return std::unexpected(client_closed());
    }
    return {};
}

// The client's one connect: after the back-off, with the client's own connect timeout,
// whoever waits for it. It holds the client and the connection it replaces only weakly, so
// a client freed meanwhile just gets its connections closed.
// The guard is a parameter so that a task its runtime drops before it first ran settles
// the flight too.
runtime::Task<void> run_connect(std::weak_ptr<ClientCore> owner,
                                std::shared_ptr<const Transport> transport,
                                ClientCoreSettings settings, std::shared_ptr<RequestBudget> budget,
                                std::unique_ptr<const FlightUnderway> underway,
                                std::shared_ptr<PendingConnect> pending,
                                runtime::Instant not_before) {
    if (not_before > runtime::Clock::now()) {
        co_await runtime::sleep_until(not_before);
    }
    auto opened = co_await open_checked_connection(*transport, settings, std::move(budget),
                                                   to_nanoseconds(settings.connect_timeout));
    const auto core = owner.lock();
    if (!core) {
        if (opened) {
            (*opened)->close();
        }
        co_return;  // the guard settles the flight
    }
    auto outcome = install_replacement(*core, underway->seen(), std::move(opened));
    core->reconnect_flight().settle(pending, std::move(outcome));
}

// The flight in progress, or a new one for `seen`. Nothing when the client is closed.
std::expected<std::shared_ptr<PendingConnect>, ClientError> join_flight(
    ClientCore& core, std::shared_ptr<TransportConnection> seen) {
    ReconnectFlight& flight = core.reconnect_flight();
    if (flight.pending()) {
        return flight.pending();
    }
    if (!core.status().move_to(ConnectionState::Reconnecting)) {
        return std::unexpected(client_closed());
    }
    std::shared_ptr<PendingConnect> pending = flight.begin();
    const runtime::Instant not_before = flight.next_start(runtime::Clock::now());
    auto underway =
        std::make_unique<const FlightUnderway>(core.weak_from_this(), std::move(seen), pending);
    runtime::current_scheduler().spawn(run_connect(core.weak_from_this(), core.shared_transport(),
                                                   core.settings(), core.request_budget(),
                                                   std::move(underway), pending, not_before));
    return pending;
}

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
    auto pending = join_flight(core, std::move(seen));
    if (!pending) {
        co_return std::unexpected(std::move(pending.error()));
    }
    // The connect goes on when this request's deadline comes first; later requests use it.
    const ReconnectFlight::Waiter in_line(core.reconnect_flight());
    if (!co_await runtime::with_deadline(deadline.instant, until_settled(*pending))) {
        co_return std::unexpected(ClientError(client_errors::Timeout{Operation::ConnectionRetry}));
    }
    co_return *(*pending)->outcome;
}

runtime::Task<std::expected<void, ClientError>> connection_for_request(ClientCore& core,
                                                                       RequestDeadline deadline) {
    // The requests woken by the connect's end resume in turn, each going on to take its
    // request ID: one that began after them lets them go first.
    while (core.status().state() == ConnectionState::Connected &&
           core.reconnect_flight().waiting() != 0 && runtime::Clock::now() < deadline.instant) {
        co_await runtime::yield_now();
    }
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
