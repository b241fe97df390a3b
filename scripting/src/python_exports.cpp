// The quorvelin_python_* exports. They carry no fault guard of their own: a fault while a
// client's lock is held poisons that lock (with_client_lock), and any other broken
// invariant ends the process rather than crossing the C boundary.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "quorvelin/scripting/python_client.hpp"
#include "quorvelin/scripting/python_operations.hpp"

namespace sc = quorvelin::scripting;

namespace {

static_assert(std::is_standard_layout_v<QuorvelinPythonResult> &&
              offsetof(QuorvelinPythonResult, data) == 0);

// Either record's address is that of its leading data buffer (the native record asserts
// the same layout).
const std::vector<std::uint8_t>* leading_data(const void* record) noexcept {
    return static_cast<const std::vector<std::uint8_t>*>(record);
}

}  // namespace

extern "C" {

QuorvelinPythonResult* quorvelin_python_connect(const uint8_t* address,
                                                size_t address_length) noexcept {
    return sc::python_connect(address, address_length).release();
}

QuorvelinPythonResult* quorvelin_python_get(QuorvelinPythonClient* client, const uint8_t* key,
                                            size_t key_length) noexcept {
    return sc::python_get(client, key, key_length).release();
}

QuorvelinPythonResult* quorvelin_python_set(QuorvelinPythonClient* client, const uint8_t* key,
                                            size_t key_length, const uint8_t* value,
                                            size_t value_length) noexcept {
    return sc::python_set(client, key, key_length, value, value_length).release();
}

QuorvelinPythonResult* quorvelin_python_delete(QuorvelinPythonClient* client, const uint8_t* key,
                                               size_t key_length) noexcept {
    return sc::python_delete(client, key, key_length).release();
}

uint32_t quorvelin_python_result_kind(const QuorvelinPythonResult* result) noexcept {
    if (result == nullptr) {
        return QUORVELIN_RESULT_KIND_ERROR;
    }
    return result->kind;
}

// One pair of data accessors serves both interfaces' records: each keeps its data buffer as
// its first member, so the native names are aliases of these two functions.
const uint8_t* quorvelin_python_result_data(const QuorvelinPythonResult* result) noexcept {
    const auto* data = leading_data(result);
    return data == nullptr || data->empty() ? nullptr : data->data();
}

size_t quorvelin_python_result_data_length(const QuorvelinPythonResult* result) noexcept {
    const auto* data = leading_data(result);
    return data == nullptr ? 0 : data->size();
}

// The aliases differ from their targets only in the record pointer's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
const uint8_t* quorvelin_client_result_data(const QuorvelinNativeResult* result) noexcept
    __attribute__((alias("quorvelin_python_result_data")));
size_t quorvelin_client_result_data_length(const QuorvelinNativeResult* result) noexcept
    __attribute__((alias("quorvelin_python_result_data_length")));
#pragma GCC diagnostic pop

QuorvelinPythonClient* quorvelin_python_result_take_client(QuorvelinPythonResult* result) noexcept {
    if (result == nullptr) {
        return nullptr;
    }
    QuorvelinPythonClient* client = result->client;
    result->client = nullptr;
    return client;
}

void quorvelin_python_result_free(QuorvelinPythonResult* result) noexcept {
    // A client still held here stays allocated: the caller takes it out first.
    delete result;
}

void quorvelin_python_client_free(QuorvelinPythonClient* client) noexcept {
    sc::python_client_free(client);
}

}  // extern "C"
