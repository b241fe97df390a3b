#pragma once

#include <expected>
#include <variant>

#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

// The server answered and the answer is final: the operation's check accepted it, or
// the status is one of the operation's server errors (a Server error). Never retried,
// never ambiguous.
struct AttemptCompleted {
    std::expected<void, ClientError> result;
};

// The attempt failed. `written`: the failure came in or after the send step, so the
// request may have reached the server. `breaks_connection`: the connection is unusable.
struct AttemptFailed {
    ClientError error;
    bool written;
    bool breaks_connection;
};

using AttemptOutcome = std::variant<AttemptCompleted, AttemptFailed>;

}  // namespace quorvelin::core
