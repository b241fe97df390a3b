#pragma once

// The checks and copies of an execute call's arguments, shared by the synchronous and the
// asynchronous calls. Every failure is the text the caller's record carries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/request/operation_request_error.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {

// The SET arguments of the calls with a condition, a TTL flag and a TTL.
struct FfiSetCondition {
    bool present = false;
    std::uint32_t condition = 0;
    std::uint8_t has_ttl = 0;
    std::uint64_t ttl_ms = 0;
};

// The SET arguments of the calls with a flags byte.
struct FfiSetOptions {
    bool present = false;
    std::uint8_t set_flags = 0;
    std::uint64_t ttl_ms = 0;
};

// How a call's key is kept: its bytes, or the item ID it is. A raw call on an item keeps the
// ID, which fits in place: no copy made here to be freed on the worker.
// A typed call's key is kept as its canonical encoding, made straight from the caller's bytes.
enum class KeyCopy : std::uint8_t { Bytes, ItemId, Canonical };

struct CopiedInputs {
    std::vector<std::uint8_t> key;  // empty when kept as its item ID
    core::ItemId item_id;
    std::vector<std::uint8_t> value;
    core::RequestBudgetReservation reservation;
};

struct TypedRequest {
    std::uint32_t operation = 0;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;
    core::SetOptions set_options{};
};

// 1 to 9, 16 to 21 and reconnect.
bool operation_code_accepted(std::uint32_t operation) noexcept;
// The "mutation" column of the execute family: the four SET codes.
bool operation_takes_set_options(std::uint32_t operation) noexcept;
// Ping, the two experimental codes and reconnect take no application key.
bool operation_refuses_key(std::uint32_t operation) noexcept;
// Those four and the reads (get, delete, get_json, get_structured, get_v0) take no value.
bool operation_refuses_value(std::uint32_t operation) noexcept;
// "unsupported operation {}".
std::string unsupported_operation_text(std::uint32_t operation);

std::expected<void, std::string> validate_operation_inputs(std::uint32_t operation, bool raw,
                                                           std::size_t key_length,
                                                           std::size_t value_length);
// ItemId for a raw call on an item, whose key validate_operation_inputs has bounded.
KeyCopy key_copy_for(std::uint32_t operation, bool raw) noexcept;
std::expected<CopiedInputs, std::string> copy_request_buffers(
    const std::uint8_t* key, std::size_t key_length, const std::uint8_t* value,
    std::size_t value_length, const std::shared_ptr<core::RequestBudget>& budget,
    KeyCopy key_copy = KeyCopy::Bytes, std::uint32_t key_spec = 0);
std::expected<core::SetOptions, core::OperationRequestError> set_options_from_ffi(
    std::uint8_t flags, std::uint64_t ttl_ms);
// The SET arguments of a call for `operation`: the flags form when it is present, else the
// condition form when it is present, else none.
std::expected<core::SetOptions, std::string> set_options_for_operation(
    std::uint32_t operation, const FfiSetCondition& condition, const FfiSetOptions& options);
std::expected<std::vector<std::uint8_t>, std::string> convert_typed_key(
    std::uint32_t key_spec, std::vector<std::uint8_t> key, bool raw);
// A typed key's canonical encoding.
std::expected<std::vector<std::uint8_t>, std::string> canonical_typed_key(
    std::uint32_t key_spec, std::span<const std::uint8_t> key);
// build_typed_request's checks alone, on inputs that stay where they are: the SET options.
std::expected<core::SetOptions, std::string> checked_typed_request(std::uint32_t operation,
                                                                   bool key_empty, bool value_empty,
                                                                   const FfiSetCondition& condition,
                                                                   const FfiSetOptions& options);
std::expected<TypedRequest, std::string> build_typed_request(std::uint32_t operation,
                                                             std::vector<std::uint8_t> key,
                                                             std::vector<std::uint8_t> value,
                                                             const FfiSetCondition& condition,
                                                             const FfiSetOptions& options);
// What a structured field holds, which sets the length it may have.
enum class StructuredFieldRole : std::uint8_t { CanonicalKey, StructuredValue };

// `label` names the field in the failure texts ("canonical key", "structured value"). A
// field longer than its role allows gets the operation's own error for it, uncopied.
std::expected<std::vector<std::uint8_t>, NativeResult> copy_structured_field(
    const QuorvelinStructuredField* fields, std::size_t count, std::size_t index,
    std::string_view label, StructuredFieldRole role);

}  // namespace quorvelin::native
