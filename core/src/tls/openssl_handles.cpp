/*
 * Turns OpenSSL's per-thread error queue into message text, oldest error first, emptying it on the
 * way, and clears stale entries so that a later message reports just its own failure.
 */
#include "quorvelin/core/tls/openssl_handles.hpp"

#include <openssl/err.h>

#include <array>

namespace quorvelin::core {

std::string take_openssl_error(std::string_view what) {
    std::string text(what);
    bool first = true;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += first ? ": " : "; ";
        text += buffer.data();
        first = false;
    }
    return text;
}

void clear_openssl_errors() noexcept {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

}  // namespace quorvelin::core
