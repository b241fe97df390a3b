/*
 * Defines the options of a SET request: three closed value types and the struct that groups them
 * with an optional TTL. Numbers from outside enter through from_number, number gives the value
 * back, and word gives the contract's text for it. Since the constructors are private, code
 * elsewhere can only copy the named constants or go through from_number, so it never has to handle
 * an unknown value.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelin::core {

// The SET option enumerations are closed: their values are the named constants, and a
// number becomes one only through `from_number`, which refuses anything else. Each value
// travels as the contract's word until the encoder turns it into wire bits.

class SetCondition {
  public:
    // Only declared here, because the class is still incomplete inside its own body. The constexpr
    // definitions follow the class, inline so that many source files can include them.
    static const SetCondition Any;        // "any"
    static const SetCondition IfAbsent;   // "if_absent"
    static const SetCondition IfPresent;  // "if_present"

    static std::optional<SetCondition> from_number(std::uint8_t number);
    constexpr std::uint8_t number() const { return number_; }
    std::string_view word() const;
    constexpr bool operator==(const SetCondition&) const = default;

  private:
    // Private, so SetCondition{7} does not compile outside the class. There is no default
    // constructor either, so members of this type need an initial value.
    constexpr explicit SetCondition(std::uint8_t number) : number_(number) {}
    std::uint8_t number_;
};
inline constexpr SetCondition SetCondition::Any{0};
inline constexpr SetCondition SetCondition::IfAbsent{1};
inline constexpr SetCondition SetCondition::IfPresent{2};

class ExpirationMode {
  public:
    static const ExpirationMode Inherit;      // "inherit"
    static const ExpirationMode NoExpiry;     // "no_expiry"
    static const ExpirationMode ExplicitTtl;  // "explicit_ttl"

    static std::optional<ExpirationMode> from_number(std::uint8_t number);
    constexpr std::uint8_t number() const { return number_; }
    std::string_view word() const;
    constexpr bool operator==(const ExpirationMode&) const = default;

  private:
    constexpr explicit ExpirationMode(std::uint8_t number) : number_(number) {}
    std::uint8_t number_;
};
// These numbers differ from those of ExpirationDefault: NoExpiry is 1 here but 0 there, since 0
// means Inherit. Converting between the two by number would change the meaning.
inline constexpr ExpirationMode ExpirationMode::Inherit{0};
inline constexpr ExpirationMode ExpirationMode::NoExpiry{1};
inline constexpr ExpirationMode ExpirationMode::ExplicitTtl{2};

class EvictionMode {
  public:
    static const EvictionMode Inherit;            // "inherit"
    static const EvictionMode Evictable;          // "evictable"
    static const EvictionMode EvictionProtected;  // "eviction_protected"

    static std::optional<EvictionMode> from_number(std::uint8_t number);
    constexpr std::uint8_t number() const { return number_; }
    std::string_view word() const;
    constexpr bool operator==(const EvictionMode&) const = default;

  private:
    constexpr explicit EvictionMode(std::uint8_t number) : number_(number) {}
    std::uint8_t number_;
};
// Shifted in the same way against EvictionDefault, where Evictable is 0 and EvictionProtected is
// 1.
inline constexpr EvictionMode EvictionMode::Inherit{0};
inline constexpr EvictionMode EvictionMode::Evictable{1};
inline constexpr EvictionMode EvictionMode::EvictionProtected{2};

// The defaults describe an unconditional SET that leaves expiration and eviction to the
// namespace's policy. The struct itself accepts any combination, even a TTL together with
// NoExpiry.
struct SetOptions {
    // Empty means no TTL was given, which is distinct from a present 0.
    std::optional<std::uint64_t> ttl_milliseconds{};
    SetCondition condition = SetCondition::Any;
    ExpirationMode expiration_mode = ExpirationMode::Inherit;
    EvictionMode eviction_mode = EvictionMode::Inherit;

    bool operator==(const SetOptions&) const = default;
};

}  // namespace quorvelin::core
