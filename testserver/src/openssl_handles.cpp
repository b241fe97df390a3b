/*
 * Turns the calling thread's oldest queued OpenSSL error into text, or uses the caller's fallback
 * when none is queued.
 */
#include "quorvelin/testserver/openssl_handles.hpp"

#include <openssl/err.h>

#include <array>

namespace quorvelin::testserver {

std::string take_openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    // Drops the newer entries too, so a later failure isn't reported with a stale error.
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(text.data());
}

}  // namespace quorvelin::testserver
