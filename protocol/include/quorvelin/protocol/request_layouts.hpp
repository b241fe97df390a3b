#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "quorvelin/protocol/request_layout.hpp"

// The request layouts of the service contract, one per wire opcode 1 to 9. Pure data:
// the generic encoder walks them, so no operation has an encoder of its own (GET and
// DELETE take a shortcut there that writes the same bytes).
namespace quorvelin::protocol {

namespace request_layout_data {

using namespace std::string_view_literals;
using namespace layout;

// Words of the contract's enumerations and the bits they take on the wire.
inline constexpr PackedMapping SET_CONDITION[] = {
    {"any", 0x00}, {"if_absent", 0x01}, {"if_present", 0x02}};
inline constexpr PackedMapping SET_EXPIRATION_MODE[] = {
    {"inherit", 0x00}, {"no_expiry", 0x04}, {"explicit_ttl", 0x08}};
inline constexpr PackedMapping SET_EVICTION_MODE[] = {
    {"inherit", 0x00}, {"evictable", 0x10}, {"eviction_protected", 0x20}};
inline constexpr PackedMapping BOOLEAN_BIT0[] = {{"\x00"sv, 0x00}, {"\x01"sv, 0x01}};
inline constexpr PackedMapping DEFAULT_EXPIRATION[] = {{"no_expiry", 0x00}, {"fixed_ttl", 0x01}};
inline constexpr PackedMapping EXPIRATION_OVERRIDE[] = {{"disallowed", 0x00}, {"allowed", 0x04}};
inline constexpr PackedMapping DEFAULT_EVICTION[] = {{"evictable", 0x00},
                                                     {"eviction_protected", 0x08}};
inline constexpr PackedMapping EVICTION_OVERRIDE[] = {{"disallowed", 0x00}, {"allowed", 0x10}};

// Selector value of an explicit TTL (SET) and of a fixed default TTL (namespace policy).
inline constexpr std::uint8_t EXPLICIT_TTL_BITS = 0x08;
inline constexpr std::uint8_t FIXED_TTL_BITS = 0x01;

// GET and DELETE: namespace_id | item_id length | item_id.
inline constexpr LayoutStep ITEM_KEY_STEPS[] = {
    fixed_field(0, 8),
    byte_length_prefix(0, 1),
    byte_length_body(0, 1),
};

// SET: namespace_id | flags | item_id length | value length | [ttl] | item_id | value.
inline constexpr PackedFieldDescriptor SET_FLAGS[] = {
    {.field = 3, .mask = 0x03, .selector_slot = 0, .mappings = SET_CONDITION},
    {.field = 4, .mask = 0x0C, .selector_slot = 1, .mappings = SET_EXPIRATION_MODE},
    {.field = 5, .mask = 0x30, .selector_slot = 2, .mappings = SET_EVICTION_MODE},
};
inline constexpr LayoutStep SET_TTL_STEPS[] = {varuint_field(6)};
inline constexpr LayoutStep SET_STEPS[] = {
    fixed_field(0, 8),
    packed_byte(0xC0, 0x00, SET_FLAGS),
    byte_length_prefix(0, 1),
    value_body(2),
    conditional(1, EXPLICIT_TTL_BITS, SET_TTL_STEPS),
    byte_length_body(0, 1),
};

// EXPERIMENTAL_STATS and EXPERIMENTAL_SYNC: namespace_id.
inline constexpr LayoutStep NAMESPACE_ONLY_STEPS[] = {fixed_field(0, 8)};

// NAMESPACE_OPEN: flags | name length | name | [policy byte | [default ttl]].
inline constexpr PackedFieldDescriptor OPEN_FLAGS[] = {
    {.field = 1, .mask = 0x01, .selector_slot = 0, .mappings = BOOLEAN_BIT0},
};
inline constexpr PackedFieldDescriptor OPEN_POLICY[] = {
    {.field = 3, .mask = 0x03, .selector_slot = 1, .mappings = DEFAULT_EXPIRATION},
    {.field = 5, .mask = 0x04, .selector_slot = 2, .mappings = EXPIRATION_OVERRIDE},
    {.field = 6, .mask = 0x08, .selector_slot = 3, .mappings = DEFAULT_EVICTION},
    {.field = 7, .mask = 0x10, .selector_slot = 4, .mappings = EVICTION_OVERRIDE},
};
inline constexpr LayoutStep DEFAULT_TTL_STEPS[] = {varuint_field(4)};
inline constexpr LayoutStep OPEN_POLICY_STEPS[] = {
    packed_byte(0xE0, 0x00, OPEN_POLICY),
    conditional(1, FIXED_TTL_BITS, DEFAULT_TTL_STEPS),
};
inline constexpr LayoutStep NAMESPACE_OPEN_STEPS[] = {
    packed_byte(0xFE, 0x00, OPEN_FLAGS),
    byte_length_field(0),
    conditional(0, 0x01, OPEN_POLICY_STEPS),
};

// NAMESPACE_UPDATE_POLICY: namespace_id | expected_revision | policy byte | [default ttl].
inline constexpr PackedFieldDescriptor UPDATE_POLICY[] = {
    {.field = 3, .mask = 0x03, .selector_slot = 0, .mappings = DEFAULT_EXPIRATION},
    {.field = 5, .mask = 0x04, .selector_slot = 1, .mappings = EXPIRATION_OVERRIDE},
    {.field = 6, .mask = 0x08, .selector_slot = 2, .mappings = DEFAULT_EVICTION},
    {.field = 7, .mask = 0x10, .selector_slot = 3, .mappings = EVICTION_OVERRIDE},
};
inline constexpr LayoutStep NAMESPACE_UPDATE_POLICY_STEPS[] = {
    fixed_field(0, 8),
    fixed_field(1, 8),
    packed_byte(0xE0, 0x00, UPDATE_POLICY),
    conditional(0, FIXED_TTL_BITS, DEFAULT_TTL_STEPS),
};

// NAMESPACE_DELETE: 0x00 | namespace_id | expected_revision.
inline constexpr std::uint8_t NAMESPACE_DELETE_PREFIX[] = {0x00};
inline constexpr LayoutStep NAMESPACE_DELETE_STEPS[] = {
    constant_bytes(NAMESPACE_DELETE_PREFIX),
    fixed_field(0, 8),
    fixed_field(1, 8),
};

}  // namespace request_layout_data

// Indexed by wire opcode; index 0 is empty and belongs to no operation.
inline constexpr std::array<RequestLayout, 10> REQUEST_LAYOUTS = {{
    {{}, 0},
    {{}, 0},                                                  // PING
    {request_layout_data::ITEM_KEY_STEPS, 2},                 // GET
    {request_layout_data::SET_STEPS, 7},                      // SET
    {request_layout_data::ITEM_KEY_STEPS, 2},                 // DELETE
    {request_layout_data::NAMESPACE_ONLY_STEPS, 1},           // EXPERIMENTAL_STATS
    {request_layout_data::NAMESPACE_ONLY_STEPS, 1},           // EXPERIMENTAL_SYNC
    {request_layout_data::NAMESPACE_OPEN_STEPS, 8},           // NAMESPACE_OPEN
    {request_layout_data::NAMESPACE_UPDATE_POLICY_STEPS, 8},  // NAMESPACE_UPDATE_POLICY
    {request_layout_data::NAMESPACE_DELETE_STEPS, 2},         // NAMESPACE_DELETE
}};

// The layout of a wire opcode 1 to 9, or nullptr.
constexpr const RequestLayout* request_layout_for_opcode(std::uint8_t opcode) {
    if (opcode < 1 || opcode > 9)
        return nullptr;
    return &REQUEST_LAYOUTS[opcode];
}

}  // namespace quorvelin::protocol
