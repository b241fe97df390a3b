#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::core {

// The kind of an application key; a client setting fixed at connect.
enum class KeyType : std::uint8_t {
    Integer = 0,
    Text = 1,
    Bytes = 2,
};

// How an application key becomes an item ID; a client setting fixed at connect.
enum class KeySpec : std::uint8_t {
    NamespaceHash = 0,
    PublicKeyOrHash = 1,
    ByteKeyOrHash = 2,
    Hash = 3,
};

// "integer", "text", "bytes".
std::string_view fmt_key_type(KeyType type);
// "Integer", "Text", "Bytes".
std::string_view key_type_variant_name(KeyType type);
// "NamespaceHash", "PublicKeyOrHash", "ByteKeyOrHash", "Hash".
std::string_view key_spec_name(KeySpec spec);

}  // namespace quorvelin::core
