/*
 * Turns small numbers into set options and options into the words sent in a request. A number is
 * an index into the word table of its type, and from_number refuses one past the end of it, so
 * word() can index without a check.
 */
#include "quorvelin/core/request/set_options.hpp"

#include <array>

namespace quorvelin::core {

namespace {

// The position is the number: 0 is any, 1 is if_absent and 2 is if_present, while 3 is refused.
// Reordering a table changes what existing numbers mean.
constexpr std::array<std::string_view, 3> CONDITION_WORDS = {"any", "if_absent", "if_present"};
constexpr std::array<std::string_view, 3> EXPIRATION_WORDS = {"inherit", "no_expiry",
                                                              "explicit_ttl"};
constexpr std::array<std::string_view, 3> EVICTION_WORDS = {"inherit", "evictable",
                                                            "eviction_protected"};

}  // namespace

std::optional<SetCondition> SetCondition::from_number(std::uint8_t number) {
    if (number >= CONDITION_WORDS.size())
        return std::nullopt;
    return SetCondition(number);
}
std::string_view SetCondition::word() const {
    return CONDITION_WORDS[number_];
}

std::optional<ExpirationMode> ExpirationMode::from_number(std::uint8_t number) {
    if (number >= EXPIRATION_WORDS.size())
        return std::nullopt;
    return ExpirationMode(number);
}
std::string_view ExpirationMode::word() const {
    return EXPIRATION_WORDS[number_];
}

std::optional<EvictionMode> EvictionMode::from_number(std::uint8_t number) {
    if (number >= EVICTION_WORDS.size())
        return std::nullopt;
    return EvictionMode(number);
}
std::string_view EvictionMode::word() const {
    return EVICTION_WORDS[number_];
}

}  // namespace quorvelin::core
