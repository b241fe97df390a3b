#pragma once

#include <string_view>

// The fixed texts mixed into item-ID hashing, key derivation and the value AAD. They
// are part of the stored format: every client that shares items must use exactly these
// bytes, so they never change once released.
namespace quorvelin::core::crypto {

inline constexpr std::string_view ITEM_ID_ROOT_LABEL = "quorvelin v1 item ID derivation root";
inline constexpr std::string_view VALUE_ROOT_KEY_LABEL = "quorvelin v1 value format root key";
inline constexpr std::string_view ITEM_ID_NAMESPACE_HASH_LABEL =
    "quorvelin v1 item ID namespace hash";
inline constexpr std::string_view ITEM_ID_PUBLIC_KEY_OR_HASH_LABEL =
    "quorvelin v1 item ID public key or hash";
inline constexpr std::string_view GCM_SIV_KEY_LABEL =
    "quorvelin v1 value Robust AES-256-GCM-SIV key";
inline constexpr std::string_view SIV_CMAC_MAC_KEY_LABEL =
    "quorvelin v1 value Compact AES-256-SIV S2V MAC key";
inline constexpr std::string_view SIV_CMAC_ENC_KEY_LABEL =
    "quorvelin v1 value Compact AES-256-SIV CTR encryption key";
inline constexpr std::string_view VALUE_AAD_PREFIX = "quorvelin v1 stored value AAD";

static_assert(ITEM_ID_ROOT_LABEL.size() == 36);
static_assert(VALUE_ROOT_KEY_LABEL.size() == 34);
static_assert(ITEM_ID_NAMESPACE_HASH_LABEL.size() == 35);
static_assert(ITEM_ID_PUBLIC_KEY_OR_HASH_LABEL.size() == 39);
static_assert(GCM_SIV_KEY_LABEL.size() == 45);
static_assert(SIV_CMAC_MAC_KEY_LABEL.size() == 50);
static_assert(SIV_CMAC_ENC_KEY_LABEL.size() == 57);
static_assert(VALUE_AAD_PREFIX.size() == 29);

}  // namespace quorvelin::core::crypto
