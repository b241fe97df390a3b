#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// A new reference to the current connection. ClientClosed when the state is Closed.
std::expected<std::shared_ptr<TransportConnection>, ClientError> current_connection(
    ClientCore& core);

// Marks the state Failed when `used` is still the current connection; a replaced
// connection (or a poisoned slot) changes nothing.
void mark_connection_failed(ClientCore& core, const TransportConnection& used);

// Replaces `seen` when it is still current and known broken. At most one connect per
// client is in flight: the first caller spawns it on the current runtime, with the
// client's connect timeout and after the back-off that consecutive failed connects set;
// every caller waits for it until its own deadline (then Timeout{ConnectionRetry}, while
// the connect goes on for later requests). Returns at once when another caller already
// replaced it or nothing was marked broken. The core must outlive the call.
runtime::Task<std::expected<void, ClientError>> ensure_connection(
    ClientCore& core, std::shared_ptr<TransportConnection> seen, RequestDeadline deadline);

// ensure_connection with the current connection: run before a request when the state
// is Failed, or when requests that waited for the last connect have yet to resume (they go
// first).
runtime::Task<std::expected<void, ClientError>> connection_for_request(ClientCore& core,
                                                                       RequestDeadline deadline);

// The connection an attempt uses, for a current `connection` whose liveness was not Live:
// while it is Unsettled it gets up to two turns of the runtime, and one still Unsettled
// after both is used as live; one that has ended (while it sat idle, or in those turns) is
// replaced first, and so is a replacement that has itself ended by then, a few times at
// most (then a Connection error: the server ends every new connection); all within the
// deadline. Nothing of the request has been sent.
runtime::Task<std::expected<std::shared_ptr<TransportConnection>, ClientError>>
connection_after_idle_end(ClientCore& core, std::shared_ptr<TransportConnection> connection,
                          RequestDeadline deadline);

// Always replaces the connection (unless another caller did first), waiting at most the
// connect timeout.
runtime::Task<std::expected<void, ClientError>> reconnect(std::shared_ptr<ClientCore> core);

// A connection to the configured server, opened within `timeout` and charged to
// `budget`, after the negotiated-protocol check; a refused one is closed.
runtime::Task<std::expected<std::shared_ptr<TransportConnection>, ClientError>>
open_checked_connection(const Transport& transport, const ClientCoreSettings& settings,
                        std::shared_ptr<RequestBudget> budget, std::chrono::nanoseconds timeout);

}  // namespace quorvelin::core
