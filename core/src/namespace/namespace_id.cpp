/*
 * Treats zero as the one namespace ID that is refused, and builds the configuration error that
 * reports it.
 */
#include "quorvelin/core/namespace/namespace_id.hpp"

namespace quorvelin::core {

std::expected<void, ClientError> require_namespace_id(NamespaceId namespace_id) {
    if (namespace_id == 0)
        return std::unexpected(invalid_namespace_id_error());
    return {};
}

ClientError invalid_namespace_id_error() {
    return configuration_error("namespace_id", "must be a positive server-assigned namespace ID");
}

}  // namespace quorvelin::core
