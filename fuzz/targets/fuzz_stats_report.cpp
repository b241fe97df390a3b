// The statistics report check: any payload is accepted or refused with an error, and it
// is accepted exactly when the document is a JSON object whose "storage" is a string and
// whose "workers" is an array of strings (the last of a repeated name counting).
#include <algorithm>

#include "fuzz_support.hpp"
#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/json/json_parser.hpp"

using namespace quorvelin::core;

namespace {

bool has_report_shape(std::span<const std::uint8_t> payload) {
    const auto document = read_json_document(payload);
    if (!document)
        return false;
    const auto* object = document->get_if<JsonValue::Object>();
    if (object == nullptr)
        return false;
    const JsonValue* storage = nullptr;
    const JsonValue* workers = nullptr;
    for (const JsonMember& member : *object) {
        if (member.name == "storage")
            storage = &member.value;
        if (member.name == "workers")
            workers = &member.value;
    }
    if (storage == nullptr || storage->kind() != JsonKind::String || workers == nullptr)
        return false;
    const auto* entries = workers->get_if<JsonValue::Array>();
    return entries != nullptr && std::ranges::all_of(*entries, [](const JsonValue& entry) {
               return entry.kind() == JsonKind::String;
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto checked = validate_experimental_stats_report(payload);
    if (!checked)
        FUZZ_CHECK(checked.error().get_if<client_errors::UnexpectedResponse>() != nullptr);
    FUZZ_CHECK(checked.has_value() == has_report_shape(payload));
    return 0;
}
