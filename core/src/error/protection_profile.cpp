/*
 * Gives fixed names to protection profiles and value limit kinds, spelled as their enumerators.
 * The value error texts insert both, so a string changed here changes those messages too.
 */
#include "quorvelin/core/error/protection_profile.hpp"

#include "quorvelin/core/error/value_limit_kind.hpp"

namespace quorvelin::core {

std::string_view fmt_protection_profile(ProtectionProfile profile) {
    switch (profile) {
        case ProtectionProfile::Unprotected:
            return "Unprotected";
        case ProtectionProfile::Compact:
            return "Compact";
        case ProtectionProfile::Robust:
            return "Robust";
    }
    // Covers a value outside the listed enumerators; leaving out a default lets compilers warn
    // about a missing case.
    return "Unknown";
}

std::string_view fmt_value_limit_kind(ValueLimitKind kind) {
    switch (kind) {
        case ValueLimitKind::EnvelopeBytes:
            return "EnvelopeBytes";
        case ValueLimitKind::ExpandedPayloadBytes:
            return "ExpandedPayloadBytes";
        case ValueLimitKind::ZstdWindowBytes:
            return "ZstdWindowBytes";
        case ValueLimitKind::StructuredValue:
            return "StructuredValue";
    }
    return "Unknown";
}

}  // namespace quorvelin::core
