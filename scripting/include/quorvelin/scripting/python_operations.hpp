#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvelin/scripting/python_client.hpp"

namespace quorvelin::scripting {

// quorvelin_python_get, _set and _delete: copy the arguments (key, then value), check the
// client, then run under its lock in the namespace the scripting host expects.
PythonResultPtr python_get(PythonClient* client, const std::uint8_t* key, std::size_t key_length);
PythonResultPtr python_set(PythonClient* client, const std::uint8_t* key, std::size_t key_length,
                           const std::uint8_t* value, std::size_t value_length);
PythonResultPtr python_delete(PythonClient* client, const std::uint8_t* key,
                              std::size_t key_length);

// quorvelin_python_client_free.
void python_client_free(PythonClient* client);

}  // namespace quorvelin::scripting
