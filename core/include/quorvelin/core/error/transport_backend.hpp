#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::core {

// The QUIC transport that produced a Runtime or Transport error.
enum class TransportBackend : std::uint8_t {
    QuicReadiness = 0,
    QuicCompletion = 1,
};

// One lower-case word naming the QUIC client of the backend's runtime.
std::string_view fmt_transport_backend(TransportBackend backend);
// The same word, capitalised.
std::string_view transport_backend_debug_name(TransportBackend backend);

}  // namespace quorvelin::core
