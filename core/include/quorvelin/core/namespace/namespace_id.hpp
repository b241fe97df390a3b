#pragma once

#include <expected>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"

namespace quorvelin::core {

// The namespace of the Vesk 0 compatibility profile: the scripting host works only there,
// and the raw value-format codes of the C interface address it whatever is selected.
inline constexpr NamespaceId VESK0_NAMESPACE_ID = 1;

// Every operation on a namespace checks its ID first, so a refused ID costs no request
// ID, no deadline and nothing on the wire: 0 never names a namespace.
std::expected<void, ClientError> require_namespace_id(NamespaceId namespace_id);
// require_namespace_id's refusal, for a check made elsewhere.
ClientError invalid_namespace_id_error();

}  // namespace quorvelin::core
