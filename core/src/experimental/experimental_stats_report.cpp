#include <string>

#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/json/json_parser.hpp"

// The report check alone, apart from the operation, so that it links without a client.
namespace quorvelin::core {
namespace {

ClientError report_refused(std::string message) {
    return client_errors::UnexpectedResponse{Operation::ExperimentalStats, std::move(message)};
}

// Names are unique once the reader has folded repeated ones into their last value.
const JsonValue* member(const JsonValue::Object& object, std::string_view name) {
    for (const JsonMember& candidate : object) {
        if (candidate.name == name) {
            return &candidate.value;
        }
    }
    return nullptr;
}

}  // namespace

std::expected<void, ClientError> validate_experimental_stats_report(
    std::span<const std::uint8_t> payload) {
    auto document = read_json_document(payload);
    if (!document) {
        const auto* syntax = document.error().get_if<value_errors::InvalidJson>();
        return std::unexpected(report_refused(
            "EXPERIMENTAL_STATS response is not valid JSON: " +
            (syntax != nullptr ? syntax->message : fmt_value_error(document.error()))));
    }
    const auto* object = document->get_if<JsonValue::Object>();
    if (object == nullptr) {
        return std::unexpected(report_refused("EXPERIMENTAL_STATS response must be a JSON object"));
    }
    const JsonValue* storage = member(*object, "storage");
    if (storage == nullptr || storage->kind() != JsonKind::String) {
        return std::unexpected(
            report_refused("EXPERIMENTAL_STATS response must contain a string storage member"));
    }
    const JsonValue* workers = member(*object, "workers");
    const auto* entries = workers != nullptr ? workers->get_if<JsonValue::Array>() : nullptr;
    if (entries == nullptr) {
        return std::unexpected(
            report_refused("EXPERIMENTAL_STATS response must contain a workers array"));
    }
    for (const JsonValue& entry : *entries) {
        if (entry.kind() != JsonKind::String) {
            return std::unexpected(
                report_refused("EXPERIMENTAL_STATS workers entries must be strings"));
        }
    }
    return {};
}

}  // namespace quorvelin::core
