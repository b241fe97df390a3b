#include "quorvelin/core/config/uri_authority.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvelin::core {

namespace {

constexpr std::string_view kInvalidCharacter = "invalid uri character";
constexpr std::string_view kInvalidAuthority = "invalid authority";
// Enough for a full IPv6 address in brackets.
constexpr std::uint32_t kMaxColons = 8;

// Unreserved and sub-delimiter characters: the rest of an authority is handled by name.
bool is_plain_authority_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string_view> check_uri_authority(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("empty string");
    }
    std::uint32_t colons = 0;
    bool open_bracket = false;
    bool close_bracket = false;
    bool percent = false;
    std::optional<std::size_t> last_at;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '?' || c == '#') {
            end = i;  // a path, query or fragment follows: not an authority alone
            break;
        }
        switch (c) {
            case ':':
                if (++colons > kMaxColons) {
                    return std::unexpected(kInvalidAuthority);
                }
                break;
            case '[':
                if (percent || open_bracket) {
                    return std::unexpected(kInvalidAuthority);
                }
                open_bracket = true;
                break;
            case ']':
                if (!open_bracket || close_bracket) {
                    return std::unexpected(kInvalidAuthority);
                }
                close_bracket = true;
                // Those colons and escapes belonged to an IPv6 address.
                colons = 0;
                percent = false;
                break;
            case '@':
                // Those belonged to the user information.
                last_at = i;
                colons = 0;
                percent = false;
                break;
            case '%':
                percent = true;
                break;
            default:
                if (!is_plain_authority_character(c)) {
                    return std::unexpected(kInvalidCharacter);
                }
        }
    }
    if (open_bracket != close_bracket || colons > 1) {
        return std::unexpected(kInvalidAuthority);
    }
    if (last_at && *last_at + 1 == end) {
        return std::unexpected(kInvalidAuthority);
    }
    if (percent) {  // an escape in the host or port
        return std::unexpected(kInvalidAuthority);
    }
    if (end != text.size()) {
        return std::unexpected(kInvalidCharacter);
    }
    return {};
}

}  // namespace quorvelin::core
