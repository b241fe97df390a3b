/*
 * Pins down how endpoint text is split into host, port and optional socket address, and how server
 * names are checked, by running tables of inputs through the parsers. Accepted endpoints are
 * flattened to one line of text, while refusals are compared as whole errors with field and
 * message. Where an input has several faults, the expected error also fixes which check comes
 * first. The last two tests build endpoints from a socket address or a parsed endpoint, with the
 * server name given separately.
 */
#include "quorvelin/core/config/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvelin/core/config/server_name.hpp"
#include "quorvelin/core/config/uri_authority.hpp"

namespace quorvelin::core {
namespace {

// Turns either result into text, so an unexpected refusal shows its error message in the failed
// comparison. A missing address prints as "none".
std::string outcome(const std::expected<Endpoint, ClientError>& endpoint) {
    if (!endpoint) {
        return fmt_client_error(endpoint.error());
    }
    return std::format("host={} name={} address={} port={}", endpoint->host, endpoint->server_name,
                       endpoint->address ? endpoint->address->to_string() : "none", endpoint->port);
}

// Port text may carry a plus sign or leading zeros, so "0065535" comes out as 65535. An IPv6
// literal loses its brackets in host and server name but gets them back when the address is
// printed. Only IP literals have an address.
TEST(ParseEndpoint, AcceptedShapes) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1:443", "host=127.0.0.1 name=127.0.0.1 address=127.0.0.1:443 port=443"},
        {"[::1]:8443", "host=::1 name=::1 address=[::1]:8443 port=8443"},
        {"[2001:db8::7]:1", "host=2001:db8::7 name=2001:db8::7 address=[2001:db8::7]:1 port=1"},
        {"cache.example.com:7000",
         "host=cache.example.com name=cache.example.com address=none port=7000"},
        {"localhost:+80", "host=localhost name=localhost address=none port=80"},
        {"localhost:0065535", "host=localhost name=localhost address=none port=65535"},
        {"example.com.:1", "host=example.com. name=example.com. address=none port=1"},
        {"a_b.example:1", "host=a_b.example name=a_b.example address=none port=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(parse_endpoint(c.text)), c.expected) << c.text;
    }
}

TEST(ParseEndpoint, RefusalsInOrder) {
    struct Case {
        const char* text;
        const char* field;
        const char* message;
    };
    // Some rows carry several faults to fix the order of the checks. "a:b:c/" has an extra colon
    // and a slash and gets the authority error; "bad!name:0" is refused for its host before its
    // port. A port that is absent, malformed or too large, such as 70000, counts as missing, while
    // 0 parses and fails later with its own message.
    const Case cases[] = {
        {"", "endpoint", "empty string"},
        {"host/path:1", "endpoint", "invalid uri character"},
        {"host:1?q", "endpoint", "invalid uri character"},
        {"host:1#f", "endpoint", "invalid uri character"},
        {"ho st:1", "endpoint", "invalid uri character"},
        {"h\xc3\xa9:1", "endpoint", "invalid uri character"},
        {"host:1:2", "endpoint", "invalid authority"},
        {"[::1:443", "endpoint", "invalid authority"},
        {"::1]:443", "endpoint", "invalid authority"},
        {"[[::1]]:443", "endpoint", "invalid authority"},
        {"user@", "endpoint", "invalid authority"},
        {"user@ho%41st:1", "endpoint", "invalid authority"},
        {"a:b:c/", "endpoint", "invalid authority"},
        {"user@host:443", "endpoint", "must not contain user information"},
        {"us%41er@host:443", "endpoint", "must not contain user information"},
        {"host", "endpoint.port", "is required"},
        {"host:", "endpoint.port", "is required"},
        {"host:+", "endpoint.port", "is required"},
        {"host:70000", "endpoint.port", "is required"},
        {"host:-1", "endpoint.port", "is required"},
        {"host:8o", "endpoint.port", "is required"},
        {"[::1]", "endpoint.port", "is required"},
        {":443", "endpoint.host", "invalid dns name"},
        {"-host:443", "endpoint.host", "invalid dns name"},
        {"1.2.3.256:443", "endpoint.host", "invalid dns name"},
        {"[::1]x:443", "endpoint.host", "invalid dns name"},
        {"bad!name:0", "endpoint.host", "invalid dns name"},
        {"host:0", "endpoint.port", "must be greater than zero"},
        {"[::1]:0", "endpoint.port", "must be greater than zero"},
    };
    for (const auto& c : cases) {
        const auto endpoint = parse_endpoint(c.text);
        ASSERT_FALSE(endpoint.has_value()) << c.text;
        EXPECT_EQ(endpoint.error(), configuration_error(c.field, c.message)) << c.text;
    }
}

TEST(ServerName, DnsNamesAndAddressLiterals) {
    const std::string label63(63, 'a');
    // Three labels of 63 with their dots make 192 characters, and the last 61 bring the total to
    // 253. One more "c" gives 254 with a last label of only 62, so that row can fail on total
    // length alone.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        // A std::string keeps the bytes after an embedded NUL; a plain C string would end there
        // and turn those rows into valid addresses.
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"localhost", true},
        {"Example.COM", true},
        {"xn--bcher-kva.example", true},
        {"_service.example", true},
        {"1a.example", true},
        {"example.com.", true},
        {"192.0.2.1", true},
        {"::ffff:192.0.2.1", true},
        {"fe80::1", true},
        {label63 + ".example", true},
        {name253, true},
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a-.example", false},
        {"-a.example", false},
        {"a b", false},
        {"*.example", false},
        {"example.123", false},
        {"01.2.3.4", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        // An address literal with a NUL inside is not the address before the NUL.
        {std::string("127.0.0.1\0x", 11), false},
        {std::string("::1\0zz", 6), false},
        {std::string(64, 'a') + ".example", false},
        {name253 + "c", false},
    };
    for (const auto& c : cases) {
        const auto checked = validate_server_name("endpoint.server_name", c.text);
        EXPECT_EQ(checked.has_value(), c.valid) << c.text;
        if (!checked) {
            // The field name passed in returns in the message, so the caller decides which setting
            // is blamed.
            EXPECT_EQ(fmt_client_error(checked.error()),
                      "invalid endpoint.server_name: invalid dns name");
        }
    }
}

TEST(Endpoint, FromSocketAddress) {
    const auto v6 = parse_ip_literal("2001:db8::1", 9000);
    ASSERT_TRUE(v6);
    EXPECT_EQ(outcome(endpoint_from_socket_address(*v6, "localhost")),
              "host=2001:db8::1 name=localhost address=[2001:db8::1]:9000 port=9000");
    // Port 0 and the name are both wrong here, and the port is reported; with port 1 the same name
    // is what fails.
    const auto v4 = *parse_ip_literal("127.0.0.1", 0);
    EXPECT_EQ(endpoint_from_socket_address(v4, "not a name").error(),
              configuration_error("endpoint.port", "must be greater than zero"));
    EXPECT_EQ(endpoint_from_socket_address(*parse_ip_literal("127.0.0.1", 1), "not a name").error(),
              configuration_error("endpoint.server_name", "invalid dns name"));
}

TEST(Endpoint, WithServerName) {
    auto endpoint = parse_endpoint("127.0.0.1:443");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(outcome(endpoint_with_server_name(*endpoint, "cache.internal")),
              "host=127.0.0.1 name=cache.internal address=127.0.0.1:443 port=443");
    EXPECT_EQ(endpoint_with_server_name(*endpoint, "bad name").error(),
              configuration_error("endpoint.server_name", "invalid dns name"));
}

}  // namespace
}  // namespace quorvelin::core
