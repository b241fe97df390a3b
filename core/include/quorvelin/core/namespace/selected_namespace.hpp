#pragma once

#include <expected>
#include <memory>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The selected namespace ID, 0 when none is selected.
NamespaceId selected_namespace(const ClientCore& core);
// Makes `namespace_id` the selection, whatever was selected before.
void select_namespace(ClientCore& core, NamespaceId namespace_id);
// Drops the selection only when it still is `namespace_id`.
void clear_selected_namespace(ClientCore& core, NamespaceId namespace_id);

// The namespace the client works in. The first resolution opens (and if need be creates)
// the configured namespace; resolutions that find none selected meanwhile wait for that
// one open, with no deadline of their own, and then use its result. A failed open is not
// remembered: the next resolution sends a new one.
runtime::Task<std::expected<NamespaceId, ClientError>> resolve_selected_namespace(
    std::shared_ptr<ClientCore> core);

}  // namespace quorvelin::core
