#pragma once

// One item operation on an exact item ID in a namespace the caller already knows: raw
// GET, SET and DELETE on the stored bytes, and the value-format codes through the
// envelope. Shared by the job bodies that run item operations without deriving keys.

#include <cstdint>
#include <expected>
#include <vector>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::native {

// Codes 2, 3, 4 and 16 to 21.
bool is_exact_item_operation(std::uint32_t operation) noexcept;

// Runs one of those codes; `value` moves into the SETs that store it, and the JSON text of
// set_json is parsed here, its tree charged to the value codec's budget until the SET ends.
runtime::Task<std::expected<NativeResult, core::ClientError>> run_exact_item_operation(
    const core::ConnectedClient& client, std::uint32_t operation, core::NamespaceId namespace_id,
    core::ItemId item_id, std::vector<std::uint8_t> value, core::SetOptions options);

}  // namespace quorvelin::native
