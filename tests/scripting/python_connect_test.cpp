// quorvelin_python_connect: the refusals before any runtime or connection exists, and live
// connects to the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/scripting/python_client.hpp"
#include "scripting/python_test_support.hpp"

namespace quorvelin::scripting::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared by the two refusal tests. Empty input, a bad port, a bad host and a bad scope all give
// this one text, so a row that expects it shows that the address was refused, not which rule
// refused it.
const std::string kSyntax = "invalid server address: invalid socket address syntax";

TEST(PythonConnect, RefusesAddressesBeforeConnecting) {
    struct Case {
        // Raw bytes instead of a string, so that a row can hold invalid UTF-8 or a NUL and pass
        // its exact length to the export.
        Bytes address;
        std::string text;
    };
    // A plain literal becomes a view that ends at its first NUL. The two rows with a NUL inside
    // therefore build the view with an explicit length: 9 + 1 + 7 + 5 = 22 bytes for the first, 4
    // + 1 + 2 + 1 + 5 = 13 for the second.
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {{}, kSyntax},
        {text("localhost:7000"), kSyntax},
        {text("127.0.0.1"), kSyntax},
        {text("127.0.0.1:"), kSyntax},
        {text(" 127.0.0.1:7000"), kSyntax},
        {text("127.0.0.1: 7000"), kSyntax},
        {text("127.0.0.1:65536"), kSyntax},
        {text("127.0.0.01:7000"), kSyntax},
        {text("::1:7000"), kSyntax},
        {text("[::1]"), kSyntax},
        {text("[::1%eth0]:7000"), kSyntax},
        {text("[::1%]:7000"), kSyntax},
        {text("[localhost]:7000"), kSyntax},
        // A NUL inside would end the host early for a C-string parser.
        {text(std::string_view("127.0.0.1\0garbage:7000", 22)), kSyntax},
        {text(std::string_view("[::1\0zz]:7000", 13)), kSyntax},
        {{'1', 0xFF, ':', '1'},
         "address must be valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {{'1', 0xE2, 0x82},
         "address must be valid UTF-8: incomplete utf-8 byte sequence from index 1"},
        // Syntax passes; the endpoint refuses port 0.
        {text("127.0.0.1:0"), "invalid endpoint.port: must be greater than zero"},
        {text("[::1%3]:0"), "invalid endpoint.port: must be greater than zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A refusal still arrives as a result object, never as null; the assert stops the test
        // before a null result would be read.
        Result result(quorvelin_python_connect(c.address.data(), c.address.size()));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_ERROR);
        EXPECT_EQ(data_text(result.get()), c.text);
        // Asking an error result for its client is allowed and gives null.
        EXPECT_EQ(quorvelin_python_result_take_client(result.get()), nullptr);
    }
}

TEST(PythonConnect, NullAddressWithALengthIsRefusedAndLengthZeroIsEmptyText) {
    // The length alone decides here: the same null pointer with length 0 is taken as empty text
    // further down.
    Result null_pointer(quorvelin_python_connect(nullptr, 9));
    EXPECT_EQ(quorvelin_python_result_kind(null_pointer.get()), QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(data_text(null_pointer.get()),
              "address pointer must not be null for a non-empty buffer");
    // A length no buffer has is refused, not copied.
    const std::uint8_t byte = '1';
    // The expected text spells out 2^64 - 1, so this check holds only where std::size_t has 64
    // bits.
    Result huge(quorvelin_python_connect(&byte, std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(quorvelin_python_result_kind(huge.get()), QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(data_text(huge.get()), "failed to allocate 18446744073709551615 bytes for address");
    // The pointer is not read when the length is 0.
    const std::uint8_t* dangling = reinterpret_cast<const std::uint8_t*>(16);
    Result empty(quorvelin_python_connect(dangling, 0));
    EXPECT_EQ(data_text(empty.get()), kSyntax);
    // Null with length 0 must pass the null check and fail later, as an empty address does.
    Result null_empty(quorvelin_python_connect(nullptr, 0));
    EXPECT_EQ(data_text(null_empty.get()), kSyntax);
}

TEST(PythonConnect, EveryClientGetsTheSameFixedProfile) {
    // Port 4433 needs no listener: the test only builds the options and reads them, and nothing
    // connects.
    const auto endpoint = core::endpoint_from_socket_address(
        runtime::SocketAddress::ipv4_loopback(4433), "localhost");
    ASSERT_TRUE(endpoint);
    const core::ClientOptions options =
        scripting_host_options(*endpoint, core::derive_client_keys(scripting_host_root_key()));
    EXPECT_EQ(options.alpn, (core::AlpnProfile{{"quorvelin/1"}, 1}));
    EXPECT_TRUE(std::holds_alternative<core::server_trust::SkipVerification>(options.server_trust));
    EXPECT_EQ(options.endpoint.server_name, "localhost");
    EXPECT_EQ(options.timeouts, core::TimeoutOptions{});
    EXPECT_EQ(options.retry.max_attempts, 2u);
    EXPECT_EQ(options.max_in_flight, 256u);
    // 64 MiB is 67,108,864 bytes, and this limit is 19 more. The size tests of the operations
    // quote the same number in their EnvelopeBytes text, so a change here must be made there too.
    EXPECT_EQ(options.max_in_flight_bytes, 67'108'883u);
    EXPECT_FALSE(options.namespace_id);
    EXPECT_FALSE(options.client_identity);
    const core::ValueProtectionOptions& protection = options.value_protection;
    EXPECT_EQ(protection.compression.mode, core::ValueCompression::Uncompressed);
    EXPECT_EQ(protection.profile, core::ProtectionProfile::Unprotected);
    EXPECT_TRUE(protection.encryption_profile_explicit);
    EXPECT_FALSE(protection.keyring);
    EXPECT_EQ(protection.key_type, core::KeyType::Bytes);
    EXPECT_EQ(protection.key_spec, core::KeySpec::NamespaceHash);
    // An assert, because the next check dereferences client_keys.
    ASSERT_TRUE(protection.client_keys);
    // Compares length and contents, so the derived keys must still carry the root key they came
    // from, byte for byte.
    EXPECT_TRUE(std::ranges::equal(protection.client_keys->client_root_key.view(),
                                   scripting_host_root_key()));
}

using PythonConnectLive = ScriptingHostServer;

TEST_F(PythonConnectLive, ConnectsOverIpv4AndIpv6AndHandsTheClientOutOnce) {
    // The second address reaches the same server's port through the IPv6 loopback, whose host
    // needs brackets to set it apart from the port.
    for (const std::string& address :
         {quic_address(), "[::1]:" + std::to_string(server_->quic_port())}) {
        SCOPED_TRACE(address);
        Result result = connect_to(address);
        ASSERT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_CONNECTED)
            << data_text(result.get());
        // A connected result carries its client and no bytes, so both the pointer and the length
        // are empty.
        EXPECT_EQ(quorvelin_python_result_data(result.get()), nullptr);
        EXPECT_EQ(quorvelin_python_result_data_length(result.get()), 0u);
        Client client(quorvelin_python_result_take_client(result.get()));
        EXPECT_NE(client, nullptr);
        // The first take moved the client out. A second one gives null, so two owners can never
        // free the same client.
        EXPECT_EQ(quorvelin_python_result_take_client(result.get()), nullptr);
    }
    // The handshake offered the one protocol and sent no request.
    EXPECT_TRUE(server_->log().of_kind(testserver::EventKind::Request).empty());
}

TEST_F(PythonConnectLive, VerifiesTheServerAgainstThePlatformRoots) {
    // Started only for its CA file: a readable store of roots that did not sign the certificate of
    // the server being connected to.
    auto other = testserver::TestServer::start();
    ASSERT_TRUE(other) << other.error();
    struct Case {
        const char* what;
        std::optional<std::string> cert_file;  // SSL_CERT_FILE; none: the distribution's store
        bool connects;
    };
    const std::vector<Case> cases{
        {"the distribution's roots", std::nullopt, false},
        {"another CA", (*other)->ca_path(), false},
        {"the server's CA", server_->ca_path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row sets or clears the variable before it connects, so that no row runs with the
        // value left by the one before or by the environment.
        if (c.cert_file)
            ::setenv("SSL_CERT_FILE", c.cert_file->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        Result result = connect_to(quic_address());
        const std::string text = data_text(result.get());
        // Taken before the branch, as both outcomes need it: a connected client gets an owner
        // here, and a refused one must be null below.
        Client client(quorvelin_python_result_take_client(result.get()));
        if (c.connects) {
            EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_CONNECTED)
                << text;
            continue;
        }
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_ERROR);
        // Searches for a part of the text, since the words around it are not fixed here. It ties
        // the failure to the certificate, where the kind alone would also fit a timeout or a
        // refused address.
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        EXPECT_EQ(client, nullptr);
    }
    (*other)->stop();
}

}  // namespace
}  // namespace quorvelin::scripting::test
