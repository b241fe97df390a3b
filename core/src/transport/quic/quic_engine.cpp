/*
 * Chooses the QUIC engine by name or environment variable, and computes an idle limit slightly
 * below the negotiated timeout.
 */
#include "quorvelin/core/transport/quic/quic_engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quorvelin::core {

// Matching is exact and case-sensitive; null or an unknown name gives the default.
QuicEngineKind quic_engine_named(const char* name) {
    if (name == nullptr)
        return DEFAULT_QUIC_ENGINE;
    const std::string_view text(name);
    if (text == "openssl")
        return QuicEngineKind::Openssl;
    if (text == "ngtcp2")
        return QuicEngineKind::Ngtcp2;
    return DEFAULT_QUIC_ENGINE;
}

QuicEngineKind quic_engine_from_environment() {
    return quic_engine_named(std::getenv("QUORVELIN_QUIC_ENGINE"));
}

namespace quic_timing {
namespace {

constexpr auto IDLE_MARGIN = std::chrono::milliseconds(100);
constexpr int IDLE_MARGIN_MAX_SHARE = 4;

}  // namespace

// The margin is 100 ms or a quarter of the timeout, whichever is smaller: 30 s gives 29.9 s, 200
// ms gives 150 ms.
std::chrono::nanoseconds idle_limit(std::chrono::nanoseconds negotiated_idle_timeout) {
    return negotiated_idle_timeout -
           std::min<std::chrono::nanoseconds>(IDLE_MARGIN,
                                              negotiated_idle_timeout / IDLE_MARGIN_MAX_SHARE);
}

}  // namespace quic_timing
}  // namespace quorvelin::core
