#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <vector>

#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/operation_request_error.hpp"
#include "quorvelin/core/request/request_record.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/protocol/wire_item_id.hpp"

namespace quorvelin::core {

// One builder per operation. Each tests its arguments in a fixed order and fills the
// record's slots in field order. Byte buffers are consumed: the SET value and the
// namespace name are moved into the record without copying.

using RequestResult = std::expected<RequestRecord, OperationRequestError>;

// PING carries no fields.
RequestRecord build_ping_request();
RequestResult build_get_request(NamespaceId namespace_id, const protocol::WireItemId& item_id);
RequestResult build_delete_request(NamespaceId namespace_id, const protocol::WireItemId& item_id);
RequestResult build_set_request(NamespaceId namespace_id, const protocol::WireItemId& item_id,
                                const SetOptions& options, std::vector<std::uint8_t> value);
RequestResult build_experimental_stats_request(NamespaceId namespace_id);
RequestResult build_experimental_sync_request(NamespaceId namespace_id);
RequestResult build_namespace_open_request(std::vector<std::uint8_t> name, bool create_if_missing,
                                           const std::optional<NamespacePolicy>& policy);
RequestResult build_namespace_update_policy_request(NamespaceId namespace_id,
                                                    std::uint64_t expected_revision,
                                                    const NamespacePolicy& policy);
RequestResult build_namespace_delete_request(NamespaceId namespace_id,
                                             std::uint64_t expected_revision);

// Writes the namespace ID and the item ID into slots 0 and 1.
void assign_item_key_fields(RequestRecord& record, NamespaceId namespace_id,
                            const protocol::WireItemId& item_id);

// GET or DELETE (`traits`); `refusal()` makes the caller's own error for namespace ID 0.
// Every path returns the one object, so the record is filled where the caller keeps it:
// a record moves slot by slot.
template <class Refusal>
std::expected<RequestRecord, std::invoke_result_t<Refusal&>> build_item_key_request(
    OperationTraits traits, NamespaceId namespace_id, const protocol::WireItemId& item_id,
    Refusal refusal) {
    using Built = std::expected<RequestRecord, std::invoke_result_t<Refusal&>>;
    Built record =
        namespace_id != 0 ? Built(std::in_place, traits) : Built(std::unexpect, refusal());
    if (record)
        assign_item_key_fields(*record, namespace_id, item_id);
    return record;
}

// Writes a validated policy into slots 3 to 7; slot 4 (the default TTL) only with a fixed
// TTL, and slot 2 stays empty.
void assign_namespace_policy_fields(RequestRecord& record, const NamespacePolicy& policy);

// The contract's words of the namespace policy enumerations.
std::string_view expiration_default_word(ExpirationDefault value);
std::string_view override_policy_word(OverridePolicy value);
std::string_view eviction_default_word(EvictionDefault value);

}  // namespace quorvelin::core
