/*
 * Holds a compile-time table that gives, for each wire opcode, the names and shapes of an
 * operation's members and the response statuses it may answer with. The arrays in
 * operation_contract_data are the storage, each table row views them through spans, and
 * operation_contract_for_opcode turns an opcode into a pointer to its row. A caller with a
 * response status then asks that row whether the status is a listed error or a listed outcome.
 * Everything is constant with static storage, so the spans and row pointers stay valid for the
 * whole run and need no locking.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::core {

// One member of an operation's request or response, with its contract shape.
struct ContractMember {
    std::string_view name;
    std::string_view shape;
};

// What the service contract says about one operation: its members (documentation of the
// request layout's fields) and the statuses it may return, as outcomes (domain statuses,
// handed to the operation's response check) or as server errors. The error list is
// consulted first; any status in neither list is unexpected.
struct OperationContract {
    std::string_view name;
    std::span<const ContractMember> request_members;
    std::span<const ContractMember> response_members;
    std::span<const protocol::ResponseStatus> domain_statuses;
    std::span<const protocol::ResponseStatus> error_statuses;

    // A linear scan, cheap because the longest list has nine entries. An empty list makes it false
    // for every status.
    constexpr bool lists_error(protocol::ResponseStatus status) const {
        return std::ranges::find(error_statuses, status) != error_statuses.end();
    }
    constexpr bool lists_domain(protocol::ResponseStatus status) const {
        return std::ranges::find(domain_statuses, status) != domain_statuses.end();
    }
};

namespace operation_contract_data {

using enum protocol::ResponseStatus;
using S = protocol::ResponseStatus;

// The other four error lists start with these same six statuses, written out again because a span
// can view only one contiguous array. A status added here reaches only PING's row, so one meant
// for every operation has to be added to each list.
inline constexpr S BASE_ERRORS[] = {InvalidRequest, TooLarge,  Overloaded,
                                    Timeout,        Forbidden, InternalError};
inline constexpr S BASE_AND_NAMESPACE_NOT_FOUND[] = {
    InvalidRequest, TooLarge, Overloaded, Timeout, Forbidden, InternalError, NamespaceNotFound};
inline constexpr S SET_ERRORS[] = {InvalidRequest, TooLarge,       Overloaded,
                                   Timeout,        Forbidden,      InternalError,
                                   NoCapacity,     PolicyConflict, NamespaceNotFound};
// Used by both the DELETE and the NAMESPACE_DELETE rows, so an edit here changes which errors are
// accepted for item deletes and for namespace deletes alike.
inline constexpr S DELETE_ERRORS[] = {InvalidRequest, TooLarge,          Overloaded,
                                      Timeout,        Forbidden,         InternalError,
                                      Conflict,       NamespaceNotFound, NamespaceNotEmpty};
inline constexpr S UPDATE_POLICY_ERRORS[] = {InvalidRequest, TooLarge,         Overloaded,
                                             Timeout,        Forbidden,        InternalError,
                                             Conflict,       NamespaceNotFound};

inline constexpr S OK_ONLY[] = {Ok};
// NotFound is an outcome here, so a missing item goes to the response check, while a missing
// namespace is NamespaceNotFound in the error list.
inline constexpr S GET_DOMAIN[] = {Ok, NotFound};
// Ok is absent: a SET answered with plain Ok is in neither of its lists and counts as unexpected.
inline constexpr S SET_DOMAIN[] = {Created, Replaced, NotStored};
inline constexpr S DELETE_DOMAIN[] = {Deleted, NotFound};
// Created is listed whether or not the request asked to create, since a contract knows only the
// opcode. validate_namespace_open_response gets create_if_missing and checks that pairing.
inline constexpr S OPEN_DOMAIN[] = {Ok, Created};
// Unlike DELETE_DOMAIN this has no NotFound, and DELETE_ERRORS has none either, so NotFound in
// answer to NAMESPACE_DELETE is unexpected.
inline constexpr S DELETED_ONLY[] = {Deleted};

inline constexpr ContractMember PING_RESPONSE[] = {{"payload", "PongPayload"}};
// The order matches the slots that assign_item_key_fields writes: namespace ID in 0, item ID in 1.
inline constexpr ContractMember ITEM_REQUEST[] = {{"namespace_id", "Long"}, {"item_id", "ItemId"}};
inline constexpr ContractMember GET_RESPONSE[] = {{"value", "Value"}};
inline constexpr ContractMember SET_REQUEST[] = {{"namespace_id", "Long"},
                                                 {"item_id", "ItemId"},
                                                 {"value", "Value"},
                                                 {"condition", "SetCondition"},
                                                 {"expiration_mode", "ExpirationMode"},
                                                 {"eviction_mode", "EvictionMode"},
                                                 {"ttl_milliseconds", "Long"}};
inline constexpr ContractMember SET_RESPONSE[] = {{"outcome", "SetOutcome"}};
inline constexpr ContractMember DELETE_RESPONSE[] = {{"deleted", "Boolean"}};
inline constexpr ContractMember NAMESPACE_REQUEST[] = {{"namespace_id", "Long"}};
inline constexpr ContractMember STATS_RESPONSE[] = {{"json", "String"}};
// Positions follow the record's slots. The whole policy is member 2, which stays an empty slot,
// and its parts are members 3 to 7, with the default TTL at 4.
inline constexpr ContractMember OPEN_REQUEST[] = {{"name", "String"},
                                                  {"create_if_missing", "Boolean"},
                                                  {"policy", "NamespacePolicy"},
                                                  {"default_expiration", "ExpirationDefault"},
                                                  {"default_ttl_milliseconds", "Long"},
                                                  {"expiration_override", "OverridePolicy"},
                                                  {"default_eviction", "EvictionDefault"},
                                                  {"eviction_override", "OverridePolicy"}};
inline constexpr ContractMember OPEN_RESPONSE[] = {{"descriptor", "NamespaceDescriptor"},
                                                   {"created", "Boolean"}};
// The two leading members differ from OPEN_REQUEST, but the policy again sits at 2 and its parts
// at 3 to 7, which lets assign_namespace_policy_fields serve both operations.
inline constexpr ContractMember UPDATE_POLICY_REQUEST[] = {
    {"namespace_id", "Long"},
    {"expected_revision", "Long"},
    {"policy", "NamespacePolicy"},
    {"default_expiration", "ExpirationDefault"},
    {"default_ttl_milliseconds", "Long"},
    {"expiration_override", "OverridePolicy"},
    {"default_eviction", "EvictionDefault"},
    {"eviction_override", "OverridePolicy"}};
inline constexpr ContractMember DESCRIPTOR_RESPONSE[] = {{"descriptor", "NamespaceDescriptor"}};
inline constexpr ContractMember NAMESPACE_DELETE_REQUEST[] = {{"namespace_id", "Long"},
                                                              {"expected_revision", "Long"}};

}  // namespace operation_contract_data

// Indexed by wire opcode; index 0 is empty.
inline constexpr std::array<OperationContract, 10> OPERATION_CONTRACTS = [] {
    namespace d = operation_contract_data;
    // Rows are matched to opcodes by position alone, so the order must not change: NAMESPACE_OPEN
    // is the eighth row, index 7, its wire opcode. Row 0 has empty lists and would accept no
    // status. A row too many fails to compile, but a missing one would silently leave an empty row
    // at the end.
    return std::array<OperationContract, 10>{{
        {},
        {"PING", {}, d::PING_RESPONSE, d::OK_ONLY, d::BASE_ERRORS},
        {"GET", d::ITEM_REQUEST, d::GET_RESPONSE, d::GET_DOMAIN, d::BASE_AND_NAMESPACE_NOT_FOUND},
        {"SET", d::SET_REQUEST, d::SET_RESPONSE, d::SET_DOMAIN, d::SET_ERRORS},
        {"DELETE", d::ITEM_REQUEST, d::DELETE_RESPONSE, d::DELETE_DOMAIN, d::DELETE_ERRORS},
        {"EXPERIMENTAL_STATS", d::NAMESPACE_REQUEST, d::STATS_RESPONSE, d::OK_ONLY,
         d::BASE_AND_NAMESPACE_NOT_FOUND},
        {"EXPERIMENTAL_SYNC",
         d::NAMESPACE_REQUEST,
         {},
         d::OK_ONLY,
         d::BASE_AND_NAMESPACE_NOT_FOUND},
        {"NAMESPACE_OPEN", d::OPEN_REQUEST, d::OPEN_RESPONSE, d::OPEN_DOMAIN,
         d::BASE_AND_NAMESPACE_NOT_FOUND},
        {"NAMESPACE_UPDATE_POLICY", d::UPDATE_POLICY_REQUEST, d::DESCRIPTOR_RESPONSE, d::OK_ONLY,
         d::UPDATE_POLICY_ERRORS},
        {"NAMESPACE_DELETE", d::NAMESPACE_DELETE_REQUEST, {}, d::DELETED_ONLY, d::DELETE_ERRORS},
    }};
}();

// The contract of a wire opcode 1 to 9, or nullptr.
constexpr const OperationContract* operation_contract_for_opcode(std::uint8_t opcode) {
    // Keeps the empty row 0 from being handed out and the index inside the ten rows. Codes such as
    // GetJson (16) are not wire opcodes and give nullptr too. A new opcode needs a new row, a
    // larger array and a higher bound here.
    if (opcode < 1 || opcode > 9)
        return nullptr;
    return &OPERATION_CONTRACTS[opcode];
}

}  // namespace quorvelin::core
