#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::core {

// How stored values are protected.
enum class ProtectionProfile : std::uint8_t {
    Unprotected = 0,
    Compact = 1,
    Robust = 2,
};

// "Unprotected", "Compact", "Robust".
std::string_view fmt_protection_profile(ProtectionProfile profile);

}  // namespace quorvelin::core
