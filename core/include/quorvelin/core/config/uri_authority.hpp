#pragma once

#include <expected>
#include <string_view>

namespace quorvelin::core {

// Checks that the whole text is one URI authority (RFC 3986: [userinfo "@"] host [":" port],
// an IPv6 host in brackets). The reasons are "empty string", "invalid uri character" and
// "invalid authority". The port's digits are not examined here.
std::expected<void, std::string_view> check_uri_authority(std::string_view text);

}  // namespace quorvelin::core
