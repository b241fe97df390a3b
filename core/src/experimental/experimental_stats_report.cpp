#include <array>
#include <string>

#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/json/json_parser.hpp"

// The report check alone, apart from the operation, so that it links without a client.
namespace quorvelin::core {
namespace {

ClientError report_refused(std::string message) {
    return client_errors::UnexpectedResponse{Operation::ExperimentalStats, std::move(message)};
}

constexpr std::array<std::string_view, 2> REPORT_MEMBERS{"storage", "workers"};

}  // namespace

std::expected<void, ClientError> validate_experimental_stats_report(
    std::span<const std::uint8_t> payload, std::optional<RequestDeadline> deadline) {
    // Only an outline is read, never a tree: a hostile report of tens of megabytes of tiny
    // values costs no more memory than its longest string.
    auto outline =
        outline_json_document(payload, REPORT_MEMBERS,
                              deadline ? std::optional(deadline->instant)
                                       : std::optional<std::chrono::steady_clock::time_point>());
    if (!outline) {
        const auto* syntax = outline.error().get_if<value_errors::InvalidJson>();
        return std::unexpected(report_refused(
            "EXPERIMENTAL_STATS response is not valid JSON: " +
            (syntax != nullptr ? syntax->message : fmt_value_error(outline.error()))));
    }
    if (!outline->finished) {
        return std::unexpected(ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
    }
    if (outline->root != JsonKind::Object) {
        return std::unexpected(report_refused("EXPERIMENTAL_STATS response must be a JSON object"));
    }
    const auto& storage = outline->members[0];
    if (!storage || storage->kind != JsonKind::String) {
        return std::unexpected(
            report_refused("EXPERIMENTAL_STATS response must contain a string storage member"));
    }
    const auto& workers = outline->members[1];
    if (!workers || workers->kind != JsonKind::Array) {
        return std::unexpected(
            report_refused("EXPERIMENTAL_STATS response must contain a workers array"));
    }
    if (!workers->only_strings) {
        return std::unexpected(
            report_refused("EXPERIMENTAL_STATS workers entries must be strings"));
    }
    return {};
}

}  // namespace quorvelin::core
