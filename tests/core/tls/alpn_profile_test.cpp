/*
 * Tests the three stages an ALPN name goes through: parsing its text into a version, validating
 * the protocol list and minimum version of a client profile, and checking the name a server
 * negotiated against that profile. The tables are arranged so that inputs breaking several rules
 * show which one is reported. Only quorvelin/1 passes profile validation, so tests that need other
 * versions in a profile build the AlpnProfile directly.
 */
#include "quorvelin/core/tls/alpn_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"

namespace quorvelin::core {
namespace {

TEST(AlpnProtocol, ParseRulesInOrder) {
    struct Case {
        const char* protocol;
        // Holds the parsed version on success and the bare reason on refusal; the later stages put
        // their own context in front of that reason.
        std::expected<std::uint32_t, std::string_view> expected;
    };
    // The rules run in the order prefix, missing version, leading zero, digits, range, zero. "0x"
    // breaks two of them and reports the leading zero. A lone "0" isn't a leading zero, so it gets
    // through to the last rule. 4294967296 is one past the u32 maximum, and the long row of nines
    // would overflow 64 bits as well.
    const Case cases[] = {
        {"quorvelin/1", 1u},
        {"quorvelin/4294967295", 4294967295u},
        {"quorvelin", std::unexpected("must start with quorvelin/")},
        {"Quorvelin/1", std::unexpected("must start with quorvelin/")},
        {"quorvelin/", std::unexpected("version is missing")},
        {"quorvelin/01", std::unexpected("version must not contain leading zeroes")},
        {"quorvelin/0x", std::unexpected("version must not contain leading zeroes")},
        {"quorvelin/1a", std::unexpected("version must contain only decimal digits")},
        {"quorvelin/+1", std::unexpected("version must contain only decimal digits")},
        {"quorvelin/4294967296", std::unexpected("version is outside the positive u32 range")},
        {"quorvelin/99999999999999999999999",
         std::unexpected("version is outside the positive u32 range")},
        {"quorvelin/0", std::unexpected("version must be greater than zero")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_alpn_protocol(std::string_view(c.protocol)), c.expected) << c.protocol;
    }
}

TEST(AlpnProfile, ValidationRulesInOrder) {
    struct Case {
        std::vector<std::string> protocols;
        std::uint32_t minimum_version;
        const char* text;
    };
    // Again the first broken rule wins. The empty list is reported although the minimum is 0 too,
    // and the minimum is judged before the entries: "x" and "y" are never mentioned when it is 2.
    // A list of two is refused as a whole, before its entries are looked at.
    const Case cases[] = {
        {{}, 0, "invalid alpn.protocols: must contain at least one protocol"},
        {{"quorvelin/9", "x"}, 0, "invalid alpn.minimum_version: must be greater than zero"},
        {{"x", "y"}, 2, "invalid alpn.minimum_version: only protocol version 1 is supported"},
        {{"quorvelin/1", "quorvelin/2"},
         1,
         "invalid alpn.protocols: only quorvelin/1 is supported"},
        {{"h2"}, 1, "invalid alpn.protocols: entry 0 is invalid: must start with quorvelin/"},
        {{"quorvelin/01"},
         1,
         "invalid alpn.protocols: entry 0 is invalid: version must not contain leading zeroes"},
        {{"quorvelin/2"},
         1,
         "invalid alpn.protocols: protocol quorvelin/2 is unsupported; only quorvelin/1 is "
         "supported"},
    };
    for (const auto& c : cases) {
        const auto profile = validate_alpn_profile(c.protocols, c.minimum_version);
        ASSERT_FALSE(profile.has_value()) << c.text;
        EXPECT_EQ(fmt_client_error(profile.error()), c.text);
    }
    const auto valid = validate_alpn_profile({"quorvelin/1"}, 1);
    ASSERT_TRUE(valid);
    EXPECT_EQ(*valid, generated_alpn_profile());
    // Pins the generated profile to literal values, so the comparison above can't pass merely
    // because both sides changed together.
    EXPECT_EQ(generated_alpn_profile(), (AlpnProfile{{"quorvelin/1"}, 1}));
}

TEST(AlpnProfile, FromVersions) {
    const std::uint32_t one[] = {1};
    const std::uint32_t one_two[] = {1, 2};
    const std::uint32_t two[] = {2};
    // Formatting alone accepts version 2; the refusals below come from building a profile out of
    // the versions.
    EXPECT_EQ(format_alpn_protocols(one_two),
              (std::vector<std::string>{"quorvelin/1", "quorvelin/2"}));
    EXPECT_EQ(alpn_profile_from_versions(one, 1), generated_alpn_profile());
    EXPECT_EQ(fmt_client_error(alpn_profile_from_versions(one_two, 1).error()),
              "invalid alpn.protocols: only quorvelin/1 is supported");
    EXPECT_EQ(fmt_client_error(alpn_profile_from_versions(two, 1).error()),
              "invalid alpn.protocols: protocol quorvelin/2 is unsupported; only quorvelin/1 is "
              "supported");
    // The minimum is checked against the supported version, not against the versions in the list.
    EXPECT_EQ(fmt_client_error(alpn_profile_from_versions(one, 2).error()),
              "invalid alpn.minimum_version: only protocol version 1 is supported");
}

TEST(NegotiatedAlpn, ChecksInOrder) {
    struct Case {
        AlpnProfile profile;
        std::string negotiated;
        const char* text;  // nullptr: accepted
    };
    // The order is offered, parseable, at least the minimum, implemented. "quorvelin/01" gets as
    // far as the parser only because the profile offers it. Version 3 with a minimum of 5 fails
    // two checks and reports the minimum; with a minimum of 1 it reaches the last check. An empty
    // name counts as one that was not offered.
    const Case cases[] = {
        {generated_alpn_profile(), "quorvelin/1", nullptr},
        {generated_alpn_profile(), "quorvelin/2",
         "connection failed: server negotiated an ALPN protocol that was not offered"},
        {generated_alpn_profile(), "",
         "connection failed: server negotiated an ALPN protocol that was not offered"},
        {{{"quorvelin/01"}, 1},
         "quorvelin/01",
         "connection failed: server negotiated an invalid ALPN protocol: version must not "
         "contain leading zeroes"},
        {{{"quorvelin/1", "quorvelin/3"}, 5},
         "quorvelin/3",
         "connection failed: server negotiated ALPN version 3, below client minimum 5"},
        {{{"quorvelin/1", "quorvelin/3"}, 1},
         "quorvelin/3",
         "connection failed: client does not implement negotiated ALPN quorvelin/3"},
    };
    for (const auto& c : cases) {
        // The check takes the negotiated name as raw bytes, so the text is converted first.
        const auto negotiated = test::to_bytes(c.negotiated);
        const auto checked = check_negotiated_alpn(c.profile, negotiated);
        if (c.text == nullptr) {
            EXPECT_TRUE(checked.has_value()) << c.negotiated;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.text;
            EXPECT_EQ(fmt_client_error(checked.error()), c.text);
        }
    }
}

}  // namespace
}  // namespace quorvelin::core
