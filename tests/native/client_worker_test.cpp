// The worker thread through the connect exports: connect on each transport, the worker's
// name, the connection-state word, and the stop sequence of quorvelin_client_free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "native/native_test_support.hpp"
#include "native/process_threads.hpp"
#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::native::test {
namespace {

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (ProcessThread& thread : process_threads())
        names.push_back(std::move(thread.name));
    return names;
}

// The platform keeps 15 bytes of a thread name: "quorvelin-client" shows cut by one.
std::size_t workers_running() {
    // The cut name is pinned because a name that matched no thread would count 0 workers every
    // time, and the before and after comparisons would pass without proving anything.
    const std::string shown = runtime::NamedThread::fit_name("quorvelin-client");
    EXPECT_EQ(shown, "quorvelin-clien");
    std::size_t count = 0;
    // The count covers the whole process, so the tests compare it with a count taken beforehand
    // and not with 0.
    for (const std::string& name : thread_names())
        count += name == shown ? 1 : 0;
    return count;
}

using ConnectTest = NativeTransportTest;

TEST_P(ConnectTest, ConnectsAndPublishesTheCoreStateThroughANamedWorker) {
    const std::size_t before = workers_running();
    Client client = connected();
    ASSERT_NE(client, nullptr);
    // The worker wrote the core's state over the initial Reconnecting (1).
    EXPECT_EQ(quorvelin_client_connection_state(client.get()),
              QUORVELIN_CONNECTION_STATE_CONNECTED);
    // A TLS over TCP client starts its worker only once a job is queued.
    const std::size_t idle = GetParam() == NativeTransport::TlsOverTcp ? 0 : 1;
    EXPECT_EQ(workers_running(), before + idle) << ::testing::PrintToString(thread_names());
    // The count below is read straight after the free, with no wait or retry, so the free must
    // have ended the worker by the time it returns.
    client.reset();
    EXPECT_EQ(workers_running(), before);
}

// The server is up and only the expected name is wrong, so the connect gets as far as checking the
// server before it fails. The error result must carry a text and no client.
TEST_P(ConnectTest, AFailedConnectLeavesNoWorkerBehind) {
    const std::size_t before = workers_running();
    ConnectSettings settings = this->settings();
    settings.server_name = "not-the-server.example";
    Result result = connect_with(settings, GetParam());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, QUORVELIN_RESULT_STATUS_FAILED);
    EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(result->error_category, QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT);
    EXPECT_EQ(result->client, nullptr);
    EXPECT_FALSE(data_text(result.get()).empty());
    EXPECT_EQ(workers_running(), before);
}

// Each case spoils one option of an otherwise good set and expects the exact text. A text ending
// in '*' is compared only up to the star, which leaves the TLS library's own wording free.
TEST_P(ConnectTest, TheWorkersConnectFailuresReachTheCallerAsTheirDisplayTexts) {
    // The options hold raw pointers to this key and to the garbage text, so both must outlive the
    // loop that connects with them.
    const std::array<std::uint8_t, 32> zero_key{};
    const std::string garbage = "not a certificate";
    struct Case {
        std::string what;
        std::function<void(QuorvelinNativeConnectOptions&)> change;
        std::string text;
    };
    // The numeric cases sit just past their limits: Zstandard's highest level is 22, and 1 << 32
    // is 4294967296, one more than a 32-bit unsigned integer can hold.
    const std::vector<Case> cases{
        {"compression level", [](auto& o) { o.compression_enabled = 1, o.compression_level = 23; },
         "value transformation failed: Zstandard level 23 is outside the supported range"},
        {"all-zero root key",
         [&](auto& o) { o.data_protection_key = zero_key.data(), o.data_protection_key_len = 32; },
         "invalid client_root_key: must not be all zero when value protection is enabled"},
        {"unparsable trust roots",
         [&](auto& o) {
             // The certificate is passed as a pointer and a length, here 17 bytes without the
             // terminating zero.
             o.certificate = reinterpret_cast<const std::uint8_t*>(garbage.data());
             o.certificate_len = garbage.size();
         },
         "TLS configuration failed: root certificate refused: *"},
        {"in-flight limit", [](auto& o) { o.max_in_flight = 1ULL << 32; },
         "invalid max_in_flight: must not exceed u32::MAX"},
    };
    const ConnectSettings settings = this->settings();
    const std::size_t before = workers_running();
    for (const Case& c : cases) {
        // A fresh set of options for each case, so that one case's change does not carry over into
        // the next.
        QuorvelinNativeConnectOptions options = settings.options();
        c.change(options);
        Result result(quorvelin_client_connect_transport(&options, selector_of(GetParam())));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->error_category, QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT) << c.what;
        const std::string text = data_text(result.get());
        // For the trust roots this compares everything up to and including "root certificate
        // refused: " and accepts whatever follows.
        if (c.text.ends_with('*'))
            EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1)))
                << c.what << ": " << text;
        else
            EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_EQ(workers_running(), before);
}

// Callers of 1.0 name the system-trust selectors so.
static_assert(QUORVELIN_TRANSPORT_QUIC_UNVERIFIED == QUORVELIN_TRANSPORT_QUIC_SYSTEM_TRUST &&
              QUORVELIN_TRANSPORT_TLS_OVER_TCP_UNVERIFIED ==
                  QUORVELIN_TRANSPORT_TLS_OVER_TCP_SYSTEM_TRUST);

// With offset 0 the caller's certificate decides, and an empty one falls back to the system's
// roots. With offset 2 only the system's roots count, so the caller's certificate can neither help
// nor harm.
TEST_P(ConnectTest, EverySelectorVerifiesTheServerAgainstTheRootsItTrusts) {
    // The distribution's store does not hold the test CA; SSL_CERT_FILE naming it replaces
    // that store. Each connect runs its worker alone, so the variable changes between them.
    enum class Roots : std::uint8_t { Distribution, TestCa };
    struct Case {
        const char* what;
        std::uint32_t selector_offset;  // 0: QUIC or TLS_OVER_TCP; 2: their _SYSTEM_TRUST
        Roots system_roots;
        // Empty means that the caller names no certificate of its own.
        std::vector<std::uint8_t> certificate;
        bool connects;
    };
    // The rows work in pairs. Under system trust the right CA from the caller does not make a
    // connect succeed, and a garbage certificate does not make one fail, which together show that
    // the field is not read.
    const std::vector<Case> cases{
        {"the caller's CA", 0, Roots::Distribution, ca_pem_, true},
        {"the system's roots", 0, Roots::Distribution, {}, false},
        {"the system's roots from SSL_CERT_FILE", 0, Roots::TestCa, {}, true},
        {"system trust", 2, Roots::Distribution, {}, false},
        {"system trust does not read the caller's CA", 2, Roots::Distribution, ca_pem_, false},
        {"system trust from SSL_CERT_FILE", 2, Roots::TestCa, {}, true},
        {"system trust does not read a wrong certificate", 2, Roots::TestCa,
         bytes_of("not a certificate"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variable is cleared as well as set, so a value inherited from the surrounding
        // environment cannot decide the Distribution rows.
        if (c.system_roots == Roots::TestCa)
            ::setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        ConnectSettings settings = this->settings();
        settings.certificate = c.certificate;
        const QuorvelinNativeConnectOptions options = settings.options();
        Result result(quorvelin_client_connect_transport(
            &options, selector_of(GetParam()) + c.selector_offset));
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_NE(result, nullptr);
        const std::string text = data_text(result.get());
        if (c.connects) {
            EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_CONNECTED) << text;
            continue;
        }
        EXPECT_EQ(triple_of(result),
                  (Triple{QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT}));
        // Other connect failures report the same status, kind and category, as the tests above
        // show, so only the text proves that verification refused the server.
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    }
}

// Covers both ends of the keyring: no keys and no encryption profile, then a profile whose key
// list names the same key twice. Both must connect.
TEST_P(ConnectTest, KeyringConnectsWithUnprotectedOrRepeatedKeys) {
    const ConnectSettings settings = this->settings();
    const QuorvelinNativeConnectOptions base = settings.options();
    // The first three bytes are 7 and the other 29 are zero, so the key is not all zero.
    const std::array<std::uint8_t, 32> material{7, 7, 7};
    // Both entries have the id 5 and point to the same 32 bytes, so the repeat is exact and not
    // two different keys under one id.
    const std::array<QuorvelinNativeValueKey, 2> same_twice{
        QuorvelinNativeValueKey{5, material.data(), 32},
        QuorvelinNativeValueKey{5, material.data(), 32}};
    // Value initialization zeroes the fields not set below, which leaves this variant with no keys
    // and profile 0.
    QuorvelinKeyringOptions unprotected{};
    unprotected.version = 1;
    unprotected.base_options = &base;
    // Copied only after the version and the base options are set, so the two variants differ just
    // in the profile and the key fields.
    QuorvelinKeyringOptions protected_keys = unprotected;
    protected_keys.encryption_profile = 1;
    protected_keys.value_keys = same_twice.data();
    protected_keys.value_keys_len = same_twice.size();
    protected_keys.active_value_key_id = 5;
    for (const QuorvelinKeyringOptions* options : {&unprotected, &protected_keys}) {
        Result result(quorvelin_client_connect_with_keyring_options_transport(
            options, selector_of(GetParam())));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_CONNECTED) << data_text(result.get());
        EXPECT_EQ(quorvelin_client_connection_state(result->client.get()),
                  QUORVELIN_CONNECTION_STATE_CONNECTED);
    }
}

// The settings are taken while the server still runs, and the server is stopped before the
// connect. The call must then return an error with a text, and its worker must already be gone.
TEST_P(ConnectTest, AnUnreachableServerEndsTheWorkerBeforeTheConnectReturns) {
    ConnectSettings settings = this->settings();
    server_->stop();
    // Keeps the test short: a stopped server may send no answer at all, and then only this timeout
    // ends the attempt.
    settings.connect_timeout_ms = 300;
    const std::size_t before = workers_running();
    Result result = connect_with(settings, GetParam());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, QUORVELIN_RESULT_STATUS_FAILED);
    EXPECT_EQ(result->error_category, QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT);
    EXPECT_FALSE(data_text(result.get()).empty());
    EXPECT_EQ(workers_running(), before);
}

// Runs each test above once for every transport in kNativeTransports, and GetParam gives the
// transport of the current run.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectTest, kNativeTransports, NativeTransportName());

}  // namespace
}  // namespace quorvelin::native::test
