// The quorvelin_python_* exports. They carry no fault guard of their own: a broken
// invariant inside them ends the process rather than crossing the C boundary.
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/scripting/python_client.hpp"
#include "quorvelin/scripting/python_operations.hpp"

namespace sc = quorvelin::scripting;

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

const uint8_t* quorvelin_python_result_data(const QuorvelinPythonResult* result) noexcept {
    return result == nullptr || result->data.empty() ? nullptr : result->data.data();
}

size_t quorvelin_python_result_data_length(const QuorvelinPythonResult* result) noexcept {
    return result == nullptr ? 0 : result->data.size();
}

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
