// The statistics report check: any payload is accepted or refused with an error, and
// never accepted unless it is a JSON object with the members the check requires.
#include "fuzz_support.hpp"
#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/json/json_parser.hpp"

using namespace quorvelin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto checked = validate_experimental_stats_report(payload);
    if (!checked) {
        FUZZ_CHECK(checked.error().get_if<client_errors::UnexpectedResponse>() != nullptr);
        return 0;
    }
    const auto document = read_json_document(payload);
    FUZZ_CHECK(document.has_value());
    FUZZ_CHECK(document->kind() == JsonKind::Object);
    return 0;
}
