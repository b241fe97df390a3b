#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/request/request_record.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The largest response frame any operation reads: the largest header and payload.
inline constexpr std::uint64_t MAX_RESPONSE_FRAME_LEN = protocol::RESPONSE_FRAME_MAX;

// A borrowed response check: takes an admitted response (a status of the operation's
// outcome list) and the reservation of its payload, and accepts or refuses it.
class ResponseCheck {
  public:
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ResponseCheck>) explicit ResponseCheck(F& check)
        : object_(&check),
          call_([](void* object, protocol::ResponseFrame&& frame,
                   RequestBudgetReservation&& reservation) {
              return (*static_cast<F*>(object))(std::move(frame), std::move(reservation));
          }) {}

    // Passed on by reference: the check's own parameters are the only copies made.
    std::expected<void, ClientError> operator()(protocol::ResponseFrame&& frame,
                                                RequestBudgetReservation&& reservation) const {
        return call_(object_, std::move(frame), std::move(reservation));
    }

  private:
    void* object_;
    std::expected<void, ClientError> (*call_)(void*, protocol::ResponseFrame&&,
                                              RequestBudgetReservation&&);
};

// The request pipeline, shared by every operation and transport: the closed check, one
// deadline for the whole request, the repair of a failed connection, the request ID, the
// frame (encoded once when retries are allowed), the lane exchange, the request-ID match,
// the status admission, the retry of failures that broke the connection (no back-off,
// same request ID, identical bytes), and the ambiguous outcome of a written request that
// changes server state. `counted` holds bytes of the request that the caller already
// counts in the client's budget (a SET's value): the first send step takes it over, and it
// is given back when the request ends without one. The awaiting task owns the client, the
// record and `counted`, which the pipeline borrows rather than moves through its layers.
runtime::Task<std::expected<void, ClientError>> execute_with_retry_checked(
    ClientCore& core, RequestRecord& record, ResponseCheck check,
    RequestBudgetReservation& counted);

namespace detail {
template <class Validator>
using ValidatorResult =
    std::invoke_result_t<Validator&, protocol::ResponseFrame, RequestBudgetReservation>;
template <class Validator>
using ValidatorValue = typename ValidatorResult<Validator>::value_type;

using BuiltRecord = std::expected<RequestRecord, ClientError>;

inline BuiltRecord& record_of(BuiltRecord& record) {
    return record;
}
template <std::invocable Build>
BuiltRecord record_of(Build& build) {
    return build();
}
}  // namespace detail

// The pipeline with an operation's validator (a callable taking the ResponseFrame and the
// payload's reservation, returning std::expected<T, ClientError>), for a record that a
// builder may have refused: the refusal is the answer. `source` is the builder's result
// itself, which then moves only into this task's frame (a record is about 700 bytes, and
// every move visits each field), or a callable returning it, run in this frame so that the
// record is made where it stays.
template <class Validator, class Source, class T = detail::ValidatorValue<Validator>>
runtime::Task<std::expected<T, ClientError>> execute_built_request(
    std::shared_ptr<ClientCore> core, Source source, Validator validator,
    RequestBudgetReservation counted = {}) {
    decltype(auto) record = detail::record_of(source);
    if (!record) {
        co_return std::unexpected(std::move(record.error()));
    }
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    auto check = [&validator, &value](
                     protocol::ResponseFrame&& frame,
                     RequestBudgetReservation&& reservation) -> std::expected<void, ClientError> {
        auto result = validator(std::move(frame), std::move(reservation));
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        if constexpr (std::is_void_v<T>) {
            value.emplace();
        } else {
            value.emplace(std::move(*result));
        }
        return {};
    };
    auto done = co_await execute_with_retry_checked(*core, *record, ResponseCheck(check), counted);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, ClientError>{};
    } else {
        co_return std::move(*value);
    }
}

// Every operation enters here, or through execute_built_request above. Hands back the
// pipeline's own task: a forwarding coroutine would cost every request a frame.
template <class Validator, class T = detail::ValidatorValue<Validator>>
runtime::Task<std::expected<T, ClientError>> execute_request(
    std::shared_ptr<ClientCore> core, RequestRecord record, Validator validator,
    RequestBudgetReservation counted = {}) {
    return execute_built_request<Validator, detail::BuiltRecord, T>(
        std::move(core), std::move(record), std::move(validator), std::move(counted));
}

}  // namespace quorvelin::core
