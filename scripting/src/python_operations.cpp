#include "quorvelin/scripting/python_operations.hpp"

#include <cstdint>
#include <format>
#include <string>
#include <utility>
#include <vector>

#include "quorvelin/core/item/caller_input_limits.hpp"
#include "quorvelin/core/item/protected_operations.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/scripting/python_client.hpp"

namespace quorvelin::scripting {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key longer than anything an operation takes gets the operation's error, uncopied.
std::expected<Bytes, PythonResultPtr> copy_key(const std::uint8_t* key, std::size_t length) {
    return copy_caller_bytes(key, length, "key", &core::check_canonical_key_length);
}

// What get, set and delete share once their arguments are copied: the client check, the
// lock, and the namespace the scripting host expects. `start` makes the operation's task
// for the connected client; `report` turns its outcome into the record.
template <class Start, class Report>
PythonResultPtr run_on_client(PythonClient* client, Start start, Report report) {
    if (client == nullptr) {
        return python_failure("client pointer must not be null");
    }
    if (!client->origin.is_current()) [[unlikely]] {
        return python_error_result(
            core::client_errors::ClientClosed{.creating_process = client->origin.pid()});
    }
    return with_client_lock(*client, [&]() -> PythonResultPtr {
        if (!client->runtime || !client->client_core || !client->key_context) {
            internal_fault("a scripting-host client holds its runtime, core and key context");
        }
        runtime::ReadinessRuntime& runtime = *client->runtime;
        auto namespace_id = core::resolve_selected_namespace(client->client_core).block_on(runtime);
        if (!namespace_id) {
            return python_error_result(namespace_id.error());
        }
        if (*namespace_id != VESK0_NAMESPACE_ID) {
            return python_failure(
                std::format("server selected namespace {}, expected Vesk 0 namespace {}",
                            *namespace_id, VESK0_NAMESPACE_ID));
        }
        auto outcome = runtime.block_on(start(core::ConnectedClient{
            .core = client->client_core, .key_context = client->key_context}));
        if (!outcome) {
            return python_error_result(outcome.error());
        }
        return report(std::move(*outcome));
    });
}

}  // namespace

PythonResultPtr python_get(PythonClient* client, const std::uint8_t* key, std::size_t key_length) {
    auto key_bytes = copy_key(key, key_length);
    if (!key_bytes) {
        return std::move(key_bytes.error());
    }
    return run_on_client(
        client,
        [&](core::ConnectedClient connected) {
            return core::get_structured_by_canonical_key(std::move(connected),
                                                         std::move(*key_bytes));
        },
        [](std::optional<Bytes> found) {
            return found ? python_result(QUORVELIN_RESULT_KIND_VALUE, std::move(*found))
                         : python_result(QUORVELIN_RESULT_KIND_NOT_FOUND);
        });
}

PythonResultPtr python_set(PythonClient* client, const std::uint8_t* key, std::size_t key_length,
                           const std::uint8_t* value, std::size_t value_length) {
    auto key_bytes = copy_key(key, key_length);
    if (!key_bytes) {
        return std::move(key_bytes.error());
    }
    auto value_bytes =
        copy_caller_bytes(value, value_length, "value", &core::check_structured_value_length);
    if (!value_bytes) {
        return std::move(value_bytes.error());
    }
    return run_on_client(
        client,
        [&](core::ConnectedClient connected) {
            return core::set_structured_by_canonical_key(
                std::move(connected), std::move(*key_bytes), std::move(*value_bytes),
                core::SetOptions{});
        },
        [](core::SetOutcome outcome) {
            switch (outcome) {
                case core::SetOutcome::Created:
                    return python_result(QUORVELIN_RESULT_KIND_CREATED);
                case core::SetOutcome::Replaced:
                    return python_result(QUORVELIN_RESULT_KIND_REPLACED);
                case core::SetOutcome::NotStored:
                    break;
            }
            return python_result(QUORVELIN_RESULT_KIND_NOT_STORED);
        });
}

PythonResultPtr python_delete(PythonClient* client, const std::uint8_t* key,
                              std::size_t key_length) {
    auto key_bytes = copy_key(key, key_length);
    if (!key_bytes) {
        return std::move(key_bytes.error());
    }
    return run_on_client(
        client,
        [&](core::ConnectedClient connected) {
            return core::delete_by_canonical_key(std::move(connected), std::move(*key_bytes));
        },
        [](core::DeleteOutcome outcome) {
            return python_result(outcome == core::DeleteOutcome::Deleted
                                     ? QUORVELIN_RESULT_KIND_DELETED
                                     : QUORVELIN_RESULT_KIND_DELETE_NOT_FOUND);
        });
}

void python_client_free(PythonClient* client) {
    // In a forked child nothing is released: ending the runtime and the core would close the
    // parent's connection (a CONNECTION_CLOSE on the socket both share). The child's copy is
    // left to its exit.
    if (client == nullptr || !client->origin.is_current()) {
        return;
    }
    // The core goes first and closes its connection; the runtime is driven a moment more
    // for that close (a poisoned one is not: a fault left it in an unknown state), then
    // ends every task still on it. Then the key context, whose keys wipe themselves.
    client->client_core.reset();
    if (client->runtime && !client->poison.poisoned()) {
        client->runtime->wind_down(
            runtime::saturating_deadline(runtime::Clock::now(), core::CLOSE_ON_FREE_BOUND));
    }
    client->runtime.reset();
    client->key_context.reset();
    delete client;
}

}  // namespace quorvelin::scripting
