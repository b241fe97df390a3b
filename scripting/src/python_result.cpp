#include <format>
#include <utility>

#include "quorvelin/scripting/python_client.hpp"

namespace quorvelin::scripting {

PythonResultPtr python_result(QuorvelinResultKind kind, std::vector<std::uint8_t> data) {
    auto result = std::make_unique<PythonResult>();
    result->data = std::move(data);
    result->kind = kind;
    return result;
}

PythonResultPtr python_failure(std::string_view text) {
    return python_result(QUORVELIN_RESULT_KIND_ERROR,
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

QuorvelinResultKind python_error_kind(const core::ClientError& error) {
    namespace ce = core::client_errors;
    using protocol::ResponseStatus;
    if (error.get_if<ce::ResponseTooLarge>() != nullptr ||
        error.get_if<ce::ResourceLimit>() != nullptr) {
        return QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED;
    }
    if (const auto* server = error.get_if<ce::Server>()) {
        const bool limit = server->code == ResponseStatus::TooLarge ||
                           server->code == ResponseStatus::Overloaded ||
                           server->code == ResponseStatus::NoCapacity;
        return limit ? QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED : QUORVELIN_RESULT_KIND_ERROR;
    }
    if (error.get_if<ce::AmbiguousOutcome>() != nullptr) {
        return QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN;
    }
    // The native records report this one as a plain error; the scripting host keeps it a limit.
    if (const auto* value = error.get_if<ce::Value>();
        value != nullptr && value->error.get_if<core::value_errors::ResourceLimit>() != nullptr) {
        return QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED;
    }
    return QUORVELIN_RESULT_KIND_ERROR;
}

PythonResultPtr python_error_result(const core::ClientError& error) {
    const std::string text = core::fmt_client_error(error);
    return python_result(python_error_kind(error),
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::expected<std::vector<std::uint8_t>, std::string> copy_caller_bytes(const std::uint8_t* pointer,
                                                                        std::size_t length,
                                                                        std::string_view label) {
    if (length == 0) {
        return std::vector<std::uint8_t>{};
    }
    if (pointer == nullptr) {
        return std::unexpected(
            std::format("{} pointer must not be null for a non-empty buffer", label));
    }
    return std::vector<std::uint8_t>(pointer, pointer + length);
}

}  // namespace quorvelin::scripting
