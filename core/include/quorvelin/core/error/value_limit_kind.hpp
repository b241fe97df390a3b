#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::core {

// The resource named by a value-format limit error.
enum class ValueLimitKind : std::uint8_t {
    EnvelopeBytes = 0,
    ExpandedPayloadBytes = 1,
    ZstdWindowBytes = 2,
    StructuredValue = 3,
};

// The variant's name ("EnvelopeBytes", ...).
std::string_view fmt_value_limit_kind(ValueLimitKind kind);

}  // namespace quorvelin::core
