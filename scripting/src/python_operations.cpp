#include "quorvelin/scripting/python_operations.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvelin/scripting/python_client.hpp"

namespace quorvelin::scripting {
namespace {

// What get, set and delete share once their arguments are copied: the client check, then
// the client's lock around the operation itself.
template <class Operation>
PythonResultPtr run_on_client(PythonClient* client, Operation&& operation) {
    if (client == nullptr) {
        return python_failure("client pointer must not be null");
    }
    return with_client_lock(*client, [&] { return operation(*client); });
}

PythonResultPtr not_built_yet(PythonClient&) {
    return python_failure("the item operations are not built yet");
}

}  // namespace

PythonResultPtr python_get(PythonClient* client, const std::uint8_t* key, std::size_t key_length) {
    auto key_bytes = copy_caller_bytes(key, key_length, "key");
    if (!key_bytes) {
        return python_failure(key_bytes.error());
    }
    return run_on_client(client, not_built_yet);
}

PythonResultPtr python_set(PythonClient* client, const std::uint8_t* key, std::size_t key_length,
                           const std::uint8_t* value, std::size_t value_length) {
    auto key_bytes = copy_caller_bytes(key, key_length, "key");
    if (!key_bytes) {
        return python_failure(key_bytes.error());
    }
    auto value_bytes = copy_caller_bytes(value, value_length, "value");
    if (!value_bytes) {
        return python_failure(value_bytes.error());
    }
    return run_on_client(client, not_built_yet);
}

PythonResultPtr python_delete(PythonClient* client, const std::uint8_t* key,
                              std::size_t key_length) {
    auto key_bytes = copy_caller_bytes(key, key_length, "key");
    if (!key_bytes) {
        return python_failure(key_bytes.error());
    }
    return run_on_client(client, not_built_yet);
}

void python_client_free(PythonClient* client) {
    if (client == nullptr) {
        return;
    }
    // The runtime goes first and ends every task still running on it; then the core with
    // its connection, then the key context, whose keys wipe themselves.
    client->runtime.reset();
    client->client_core.reset();
    client->key_context.reset();
    delete client;
}

}  // namespace quorvelin::scripting
