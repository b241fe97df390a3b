#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The server's statistics report: the response payload itself, exactly as sent, once its
// shape was accepted. It holds no share of the request budget.
class ExperimentalStatsReport {
  public:
    explicit ExperimentalStatsReport(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take_bytes() && { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// The report's shape: one JSON object with a string "storage" and a "workers" array of
// strings; other members are ignored, and a name given twice counts with its last value.
// Refusals are UnexpectedResponse {ExperimentalStats, ...}. The check builds no tree, so
// its memory stays far below the payload's size whatever the payload holds; with a
// deadline, a check still running when it passes gives up with Timeout
// {ResponseBodyRead}.
std::expected<void, ClientError> validate_experimental_stats_report(
    std::span<const std::uint8_t> payload, std::optional<RequestDeadline> deadline = std::nullopt);

// Ok with an accepted report; the payload becomes the report without a copy. Releases the
// reservation on every path. The operation passes its request's deadline.
std::expected<ExperimentalStatsReport, ClientError> validate_experimental_stats_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation,
    std::optional<RequestDeadline> deadline = std::nullopt);

// A read: retried after a failure that broke the connection, never ambiguous. A namespace
// ID of 0 is refused before anything else.
runtime::Task<std::expected<ExperimentalStatsReport, ClientError>> experimental_stats_in_namespace(
    std::shared_ptr<ClientCore> core, std::uint64_t namespace_id);

// In the selected namespace, resolving it first.
runtime::Task<std::expected<ExperimentalStatsReport, ClientError>> experimental_stats(
    std::shared_ptr<ClientCore> core);

}  // namespace quorvelin::core
