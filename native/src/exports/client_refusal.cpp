/*
 * Decides whether an export may go on with a client handle: a null pointer is refused before the
 * origin is read through it, a handle used outside its creating process gets a ClientClosed error
 * carrying the creator's pid, and nullopt means proceed.
 */
#include "quorvelin/native/exports/client_refusal.hpp"

#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::native {

NativeResult other_process_result(const runtime::ProcessOrigin& origin) {
    return client_error_result(core::client_errors::ClientClosed{.creating_process = origin.pid()});
}

std::optional<NativeResult> client_refusal(const NativeClient* client) {
    if (client == nullptr)
        return invalid_argument_result("client pointer must not be null");
    if (!client->origin.is_current()) [[unlikely]]
        return other_process_result(client->origin);
    return std::nullopt;
}

}  // namespace quorvelin::native
