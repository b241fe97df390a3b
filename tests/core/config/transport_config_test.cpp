/*
 * Exercises the step from client options to a checked transport configuration: the defaults, the
 * order of the checks, their limits and the values that come through unchanged. The builder tests
 * start from one helper that supplies a parsed endpoint and a test root certificate, change some
 * options and move the result into the builder. A single error comes back, so it tells which check
 * ran first; TLS setup follows the plain checks. A separate test covers which request budget a
 * value codec reports.
 */
#include "quorvelin/core/config/transport_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/tls/test_pki.hpp"

namespace quorvelin::core {
namespace {

ClientOptions options_for_tests() {
    auto endpoint = parse_endpoint("127.0.0.1:7000");
    EXPECT_TRUE(endpoint);
    // Custom trust keeps these tests independent of the machine's trust store.
    return options_with_server_trust(default_client_options(std::move(*endpoint), std::nullopt),
                                     server_trust::Custom{{test::der_of(
                                         test::issue("Config Root", nullptr).certificate.get())}});
}

TEST(ClientOptions, Defaults) {
    auto endpoint = parse_endpoint("localhost:7000");
    ASSERT_TRUE(endpoint);
    // The test looks only at whether client keys are present, so the input bytes do not matter.
    const auto options =
        default_client_options(*endpoint, derive_client_keys(std::array<std::uint8_t, 32>{}));
    EXPECT_FALSE(options.namespace_id.has_value());
    EXPECT_EQ(options.namespace_policy, NamespacePolicy{});
    EXPECT_FALSE(options.client_identity.has_value());
    EXPECT_EQ(options.endpoint, *endpoint);
    EXPECT_EQ(options.alpn, generated_alpn_profile());
    EXPECT_TRUE(options.namespace_name.empty());
    EXPECT_TRUE(std::holds_alternative<server_trust::System>(options.server_trust));
    EXPECT_EQ(options.timeouts.connect, (TimeoutDuration{5, 0}));
    EXPECT_EQ(options.timeouts.request, (TimeoutDuration{2, 0}));
    EXPECT_EQ(options.retry.max_attempts, 2u);
    EXPECT_EQ(options.max_in_flight, 256u);
    // The default budget is already the largest value the builder accepts; one byte more is
    // refused.
    EXPECT_EQ(options.max_in_flight_bytes, 67108883u);
    const auto& protection = options.value_protection;
    EXPECT_EQ(protection.compression.mode, ValueCompression::Zstd);
    EXPECT_EQ(protection.compression.level, 1);
    EXPECT_FALSE(protection.keyring.has_value());
    EXPECT_FALSE(protection.encryption_profile_explicit);
    EXPECT_TRUE(protection.client_keys.has_value());
    EXPECT_EQ(protection.profile, ProtectionProfile::Robust);
    EXPECT_EQ(protection.key_type, KeyType::Bytes);
    EXPECT_EQ(protection.key_spec, KeySpec::NamespaceHash);
    EXPECT_EQ(TimeoutDuration::from_milliseconds(2500), (TimeoutDuration{2, 500'000'000}));
}

TEST(BuildTransportConfig, ChecksInOrder) {
    // The largest 64-bit count of seconds is not zero, so it passes the zero check and reaches the
    // clock range check.
    constexpr auto kMaxSeconds = std::numeric_limits<std::uint64_t>::max();
    using Change = std::function<void(ClientOptions&)>;
    // Each case also breaks every later check, so only the first one may answer.
    const auto break_all_from = [](int step) {
        // Steps 1 and 2 share the connect timeout, so the block for 2 runs first and step 1 then
        // overwrites its value with zero. From step 3 on, the connect timeout keeps its default,
        // which leaves the request timeout as the first fault of step 3.
        return [step](ClientOptions& o) {
            if (step <= 2)
                o.timeouts.connect = {kMaxSeconds, 0};
            if (step <= 1)
                o.timeouts.connect = {};
            if (step <= 3)
                o.timeouts.request = {kMaxSeconds, 999'999'999};
            if (step <= 4)
                o.retry.max_attempts = 0;
            if (step <= 5)
                o.max_in_flight = 0;
            if (step <= 6)
                o.max_in_flight_bytes = 0;
            if (step <= 7)
                o.namespace_id = 0;
            if (step <= 8)
                o.server_trust = server_trust::Custom{};
        };
    };
    struct Case {
        const char* name;
        Change change;
        ClientError expected;
    };
    // The zero request timeout needs a row of its own, because step 1 reaches the same error
    // through the connect timeout.
    const Case cases[] = {
        {"zero connect timeout", break_all_from(1),
         configuration_error("timeouts", "must be greater than zero")},
        {"zero request timeout", [](ClientOptions& o) { o.timeouts.request = {}; },
         configuration_error("timeouts", "must be greater than zero")},
        {"connect beyond the clock", break_all_from(2),
         configuration_error("timeouts.connect", "exceeds the platform clock range")},
        {"request beyond the clock", break_all_from(3),
         configuration_error("timeouts.request", "exceeds the platform clock range")},
        {"no attempts", break_all_from(4),
         configuration_error("retry.max_attempts", "must be greater than zero")},
        {"no lanes", break_all_from(5),
         configuration_error("max_in_flight", "must be greater than zero")},
        {"lanes beyond u32",
         [](ClientOptions& o) {
             // 4294967296 is 2^32, one above the largest 32-bit count. The zero budget set with it
             // must not be the error reported, which places this check before the one on the
             // budget.
             o.max_in_flight = 4294967296;
             o.max_in_flight_bytes = 0;
         },
         configuration_error("max_in_flight", "must not exceed u32::MAX")},
        {"no budget", break_all_from(6),
         configuration_error("max_in_flight_bytes", "must be between 1 and 67108883 bytes")},
        {"budget above the largest frame",
         [](ClientOptions& o) { o.max_in_flight_bytes = 67108884; },
         configuration_error("max_in_flight_bytes", "must be between 1 and 67108883 bytes")},
        {"namespace 0", break_all_from(7),
         configuration_error("namespace_id", "must be a positive server-assigned namespace ID")},
        {"custom trust without roots", break_all_from(8),
         configuration_error("server_trust", "custom trust requires at least one certificate")},
    };
    for (const auto& c : cases) {
        // Options are built anew for each row, since the builder takes them by move and one row's
        // faults must not reach the next.
        auto options = options_for_tests();
        c.change(options);
        const auto config = build_transport_config(std::move(options));
        ASSERT_FALSE(config.has_value()) << c.name;
        EXPECT_EQ(config.error(), c.expected) << c.name << ": " << fmt_client_error(config.error());
    }
}

TEST(BuildTransportConfig, LimitsAtTheirEdgesAndValuesCarriedOver) {
    auto options = options_for_tests();
    // This is 2^32 - 1, and the budget below is likewise at its upper limit; one more of either is
    // refused in the table above.
    options.max_in_flight = 4294967295;
    options.max_in_flight_bytes = 67108883;
    options.namespace_id = 9;
    options.namespace_name = "sessions";
    // The arrow needs a policy to be present; the default options supply one.
    options.namespace_policy->default_ttl_milliseconds = 60000;
    options.timeouts.connect = TimeoutDuration::from_milliseconds(1);
    options.timeouts.request = {1u << 20, 0};
    options.retry.max_attempts = 7;
    // The copies are taken before the move, because options cannot be relied on to hold the old
    // values afterwards.
    const auto endpoint = options.endpoint;
    const auto policy = options.namespace_policy;
    const auto config = build_transport_config(std::move(options));
    ASSERT_TRUE(config.has_value()) << fmt_client_error(config.error());
    EXPECT_EQ(config->max_in_flight, 4294967295u);
    EXPECT_EQ(config->max_in_flight_bytes, 67108883u);
    EXPECT_EQ(config->namespace_id, 9u);
    EXPECT_EQ(config->namespace_name, "sessions");
    EXPECT_EQ(config->namespace_policy, policy);
    EXPECT_EQ(config->endpoint, endpoint);
    EXPECT_EQ(config->alpn, generated_alpn_profile());
    EXPECT_EQ(config->timeouts.connect, (TimeoutDuration{0, 1'000'000}));
    EXPECT_EQ(config->retry.max_attempts, 7u);
    // The options also shape the TLS part: custom trust must select a verifier that uses the
    // configured roots.
    EXPECT_EQ(config->tls.alpn_protocols, std::vector<std::string>{"quorvelin/1"});
    EXPECT_EQ(config->tls.verifier.kind, ServerVerifierKind::ConfiguredRoots);

    // An absent namespace ID is accepted although 0 is refused, so the two must stay distinct.
    auto absent = options_for_tests();
    absent.namespace_id.reset();
    EXPECT_TRUE(build_transport_config(std::move(absent)).has_value());
}

TEST(BuildTransportConfig, TlsFailuresComeLast) {
    auto options = options_for_tests();
    // One entry satisfies the check for an empty list, so the failure has to come from its bytes
    // not being a certificate.
    options.server_trust = server_trust::Custom{{test::to_bytes("not DER")}};
    const auto config = build_transport_config(std::move(options));
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().get_if<client_errors::Tls>(), nullptr);
}

TEST(ValueCodecRequestBudget, AttachedBudgetElseTheCodecsOwn) {
    const auto own = unprotected_value_codec({});
    const auto first = value_codec_request_budget(own);
    ASSERT_NE(first, nullptr);
    // Equal pointers show that the codec keeps one budget of its own instead of making a new one
    // for each call.
    EXPECT_EQ(first, value_codec_request_budget(own));

    const auto client_budget = new_request_budget(1000);
    const auto attached = with_request_budget(unprotected_value_codec({}), client_budget);
    // The very object passed in must come back, so that charges made through the codec count
    // against the client's budget.
    EXPECT_EQ(value_codec_request_budget(attached), client_budget);
}

}  // namespace
}  // namespace quorvelin::core
