// The connect exports' refusals, in the order they are checked: each step of a ladder
// mends the problem the previous step was refused for, so a check that moved ahead of
// another shows as a wrong text. All of them answer before any worker thread starts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/native/exports/export_guard.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::native::test {
namespace {

// One rung of a ladder. Mends change a shared record in place and build on one another, so the
// steps must run in order, from the state the ladder starts with.
struct RefusalStep {
    // More than a label: the scalar test picks the steps it skips by looking for words in this
    // text, so renaming a step can change what is covered.
    std::string what;
    std::function<void()> mend;  // applied before the call
    std::string text;            // the refusal; a trailing '*' matches any rest
};

// Checks the whole shape of a refusal, not just its text: failed status, error kind,
// invalid-argument category and no client attached. The what string names the failing step, since
// many steps pass through here.
void expect_refusal(const Result& result, const std::string& expected, const std::string& what) {
    ASSERT_NE(result, nullptr) << what;
    EXPECT_EQ(result->status, QUORVELIN_RESULT_STATUS_FAILED) << what;
    EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_ERROR) << what;
    EXPECT_EQ(result->error_category, QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT) << what;
    EXPECT_EQ(result->client, nullptr) << what;
    const std::string text = data_text(result.get());
    // "invalid server address: *" compares only the part before the star, leaving the detail after
    // it open. The empty check comes first because back() on an empty string is undefined.
    if (!expected.empty() && expected.back() == '*')
        EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 1)))
            << what << ": " << text;
    else
        EXPECT_EQ(text, expected) << what;
}

// A view, not a copy: the string must outlive each call that reads the record, which is why the
// callers pass the constants below and no temporaries.
const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Well formed, so it gets past the address checks. Nothing has to listen there, because each
// connect using it is refused on a later check.
const std::string kAddress = "127.0.0.1:1";
// The byte 0xff cannot occur in UTF-8, so decoding fails at index 0.
const std::string kNotUtf8 = "\xff";
// Valid UTF-8 but no endpoint, so it passes the encoding check and fails the next one. It also
// serves as two placeholder bytes for the certificate chain and private key.
const std::string kTwo = "ab";
// Not empty and valid UTF-8, so only the check of the name itself can refuse it.
const std::string kBlank = " ";
// The right length for a root key or a value key; the elements not listed are zero.
const std::array<std::uint8_t, 32> kKey{1, 2, 3};
// Differs from kKey, so that one value key ID can be offered with two different materials.
const std::array<std::uint8_t, 32> kOtherKey{9, 9, 9};
const std::string kUtf8Fault = "invalid utf-8 sequence of 1 bytes from index 0";
// The expected texts spell this out as 18446744073709551615, which is the maximum of a 64-bit
// size_t.
constexpr std::size_t kHugeLength = std::numeric_limits<std::size_t>::max();

// The record checks of every non-keyring connect, starting from a record that fails all.
std::vector<RefusalStep> record_ladder(QuorvelinNativeConnectOptions& o) {
    // Starts from scratch, so one record can serve several ladders in turn. The mends keep a
    // reference to it, so it must outlive the returned steps.
    o = QuorvelinNativeConnectOptions{};
    // Lengths without pointers: every one of these fields starts out refusable. The differing
    // lengths for address, name and certificate show up in the messages and tell which field was
    // reported.
    o.address_len = 5;
    o.server_name_len = 3;
    o.certificate_len = 4;
    o.client_certificate_chain_len = 2;
    o.client_private_key_len = 2;
    o.data_protection_key_len = 32;
    // Wrong from the start but reported only near the end, which proves that the pointer and
    // length checks come before the profile check. Both timeouts are zero for the same reason.
    o.encryption_profile = 7;
    return {
        {"address NULL", [] {}, "address pointer is null for 5 bytes"},
        // A length no buffer has: refused, not thrown out of the copy.
        {"address huge", [&o] { o.address = bytes(kNotUtf8), o.address_len = kHugeLength; },
         "failed to allocate 18446744073709551615 bytes for address"},
        {"address not UTF-8", [&o] { o.address = bytes(kNotUtf8), o.address_len = 1; },
         "address is not valid UTF-8: " + kUtf8Fault},
        {"address no endpoint", [&o] { o.address = bytes(kTwo), o.address_len = 2; },
         "invalid server address: *"},
        {"server name NULL", [&o] { o.address = bytes(kAddress), o.address_len = kAddress.size(); },
         "server name pointer is null for 3 bytes"},
        {"server name not UTF-8", [&o] { o.server_name = bytes(kNotUtf8), o.server_name_len = 1; },
         "server name is not valid UTF-8: " + kUtf8Fault},
        {"server name refused", [&o] { o.server_name = bytes(kBlank), o.server_name_len = 1; },
         "invalid endpoint.server_name: *"},
        {"certificate NULL", [&o] { o.server_name_len = 0; },
         "certificate pointer is null for 4 bytes"},
        {"root key NULL", [&o] { o.certificate_len = 0; },
         "data protection key pointer is null for 32 bytes"},
        {"root key short",
         [&o] { o.data_protection_key = kKey.data(), o.data_protection_key_len = 31; },
         "invalid client_root_key: must contain exactly 32 bytes, got 31"},
        {"chain NULL", [&o] { o.data_protection_key_len = 0; },
         "client certificate chain pointer is null for 2 bytes"},
        {"private key NULL", [&o] { o.client_certificate_chain = bytes(kTwo); },
         "client private key pointer is null for 2 bytes"},
        {"private key huge",
         [&o] { o.client_private_key = bytes(kTwo), o.client_private_key_len = kHugeLength; },
         "failed to allocate 18446744073709551615 bytes for client private key"},
        {"chain without key", [&o] { o.client_private_key_len = 0; },
         "client certificate chain and private key must be supplied together"},
        {"key without chain",
         [&o] {
             // Only the length goes to zero while the pointer stays set, so it is the length that
             // decides whether a chain was supplied. This is the mirror image of the step before,
             // and both halves give the same text.
             o.client_certificate_chain_len = 0;
             o.client_private_key = bytes(kTwo), o.client_private_key_len = 2;
         },
         "client certificate chain and private key must be supplied together"},
        {"profile", [&o] { o.client_private_key_len = 0; }, "unsupported encryption profile 7"},
        {"connect timeout zero", [&o] { o.encryption_profile = 2, o.request_timeout_ms = 1; },
         "client timeouts must be greater than zero milliseconds"},
        {"request timeout zero", [&o] { o.connect_timeout_ms = 1, o.request_timeout_ms = 0; },
         "client timeouts must be greater than zero milliseconds"},
    };
}

TEST(ConnectRefusals, OptionsRecordIsCheckedInOrderOnEveryRecordConnect) {
    QuorvelinNativeConnectOptions o{};
    // Selectors 0 to 3 are the accepted ones. Each gets a fresh ladder, because the previous pass
    // left the record almost fully mended.
    for (std::uint32_t selector = 0; selector <= 3; ++selector) {
        for (const RefusalStep& step : record_ladder(o)) {
            // The mend must come before the call: it removes the previous step's problem, so this
            // call runs into the next one. The last step is still a refusal, so no pass ends in a
            // real connect.
            step.mend();
            expect_refusal(Result(quorvelin_client_connect_transport(&o, selector)), step.text,
                           step.what + " / selector " + std::to_string(selector));
        }
    }
    // The export without a selector must walk the same ladder with the same texts.
    for (const RefusalStep& step : record_ladder(o)) {
        step.mend();
        expect_refusal(Result(quorvelin_client_connect_with_options(&o)), step.text, step.what);
    }
}

// Passes the record's fields one by one. Two arguments swapped in an export would show as a
// refusal naming the wrong field, or as a wrong length in the text.
TEST(ConnectRefusals, ScalarConnectsPlaceTheirArgumentsAsTheRecordDoes) {
    QuorvelinNativeConnectOptions o{};
    // The mend runs even for steps that the plain connect skips, so both exports go on from the
    // same state.
    for (const RefusalStep& step : record_ladder(o)) {
        step.mend();
        expect_refusal(
            Result(quorvelin_client_connect_ex(
                o.address, o.address_len, o.server_name, o.server_name_len, o.certificate,
                o.certificate_len, o.client_certificate_chain, o.client_certificate_chain_len,
                o.client_private_key, o.client_private_key_len, o.data_protection_key,
                o.data_protection_key_len, 0, 0, 0, 0, o.encryption_profile, 0, 0,
                o.connect_timeout_ms, o.request_timeout_ms)),
            step.text, "connect_ex: " + step.what);
        // The plain connect has neither client identity nor profile.
        if (step.what.contains("chain") || step.what.contains("private key") ||
            step.what == "profile")
            continue;
        // With the identity and profile steps left out, the plain connect goes from the root key
        // checks straight to the timeouts, and the texts must still match.
        expect_refusal(
            Result(quorvelin_client_connect(o.address, o.address_len, o.server_name,
                                            o.server_name_len, o.certificate, o.certificate_len,
                                            o.data_protection_key, o.data_protection_key_len, 0, 0,
                                            0, 0, o.connect_timeout_ms, o.request_timeout_ms)),
            step.text, "connect: " + step.what);
    }
}

TEST(ConnectRefusals, NullRecordsAndSelectors) {
    // Zeroed records would themselves be refused. The selector texts expected below therefore show
    // that the selector is checked before the record's contents.
    const QuorvelinNativeConnectOptions options{};
    const QuorvelinKeyringOptions keyring{};
    // The null records come with selector 9, which is unsupported too: the expected text shows
    // that the null check comes first. 0xFFFFFFFF must print as 4294967295, that is, unsigned.
    const std::vector<std::pair<std::function<QuorvelinNativeResult*()>, std::string>> cases{
        {[] { return quorvelin_client_connect_with_options(nullptr); },
         "connect options pointer must not be null"},
        {[] { return quorvelin_client_connect_transport(nullptr, 9); },
         "connect options pointer must not be null"},
        {[&] { return quorvelin_client_connect_transport(&options, 4); },
         "unsupported transport selector 4"},
        {[&] { return quorvelin_client_connect_transport(&options, 0xFFFFFFFF); },
         "unsupported transport selector 4294967295"},
        {[] { return quorvelin_client_connect_with_keyring_options(nullptr); },
         "keyring connect options pointer must not be null"},
        {[] { return quorvelin_client_connect_with_keyring_options_transport(nullptr, 9); },
         "keyring connect options pointer must not be null"},
        {[&] { return quorvelin_client_connect_with_keyring_options_transport(&keyring, 4); },
         "unsupported transport selector 4"},
    };
    for (const auto& [call, text] : cases)
        expect_refusal(Result(call()), text, text);
    EXPECT_EQ(quorvelin_client_abi_version(), 1u);
    // A null client has a state of its own to report, and freeing null must simply return.
    EXPECT_EQ(quorvelin_client_connection_state(nullptr), QUORVELIN_CONNECTION_STATE_INVALID);
    quorvelin_client_free(nullptr);
}

TEST(ConnectRefusals, KeyringRecordIsCheckedInOrderBeforeItsBaseRecord) {
    QuorvelinNativeConnectOptions base{};
    base.data_protection_key_len = 32;  // not read: only its length is looked at
    // The record will point into this vector, so it has to outlive the calls. Later steps assign
    // single elements, which leaves the storage and that pointer in place.
    std::vector<QuorvelinNativeValueKey> keys;
    QuorvelinKeyringOptions k{};
    // Version, root key length and profile are all wrong at once, so the texts also prove the
    // order in which they are looked at.
    k.version = 2;
    k.item_id_root_key_len = 32;
    k.encryption_profile = 3;
    // The mends capture the base record, the keys and the keyring record by reference and edit all
    // three as the ladder goes on.
    const std::vector<RefusalStep> ladder{
        {"version", [] {}, "unsupported native ABI options version 2, expected 1"},
        {"base NULL", [&] { k.version = 1; }, "keyring base options pointer must not be null"},
        {"base root key", [&] { k.base_options = &base; },
         "keyring base data_protection_key must be empty; configure item_id_root_key and "
         "value_keys"},
        {"item-ID root NULL", [&] { base.data_protection_key_len = 0; },
         "data protection key pointer is null for 32 bytes"},
        {"item-ID root short",
         [&] { k.item_id_root_key = kKey.data(), k.item_id_root_key_len = 5; },
         "invalid client_root_key: must contain exactly 32 bytes, got 5"},
        {"profile", [&] { k.item_id_root_key_len = 32; },
         "unsupported keyring encryption profile 3"},
        {"unprotected with keys", [&] { k.encryption_profile = 0, k.value_keys_len = 1; },
         "unprotected keyring values must not supply value keys"},
        {"protected without keys", [&] { k.encryption_profile = 1, k.value_keys_len = 0; },
         "protected keyring values require at least one value key"},
        {"keys NULL", [&] { k.encryption_profile = 2, k.value_keys_len = 2; },
         "value_keys pointer is null for 2 entries"},
        {"too many keys",
         [&] {
             // At 24 bytes an entry this count comes to 2^63 + 16 bytes, just past the largest
             // signed 64-bit size; one entry fewer would give 2^63 - 8. The vector holds two
             // entries, so the refusal must come before any of them is read.
             keys = {{1, nullptr, 32}, {1, kKey.data(), 31}};
             k.value_keys = keys.data(), k.value_keys_len = 0x555555555555556;
         },
         "value_keys array is too large"},
        {"key NULL", [&] { k.value_keys_len = 2; }, "value key pointer is null for 32 bytes"},
        {"key short",
         [&] {
             // Both entries started out wrong, and the null pointer in the first was reported
             // first. Mending it brings up the 31-byte key in the second, so entries are checked
             // in array order.
             keys[0] = {1, kKey.data(), 32};
         },
         "value key must contain exactly 32 bytes, got 31"},
        {"key empty",
         [&] {
             // A length of 0 with a valid pointer is a wrong length, not a key left out.
             keys[1] = {2, kKey.data(), 0};
         },
         "value key must contain exactly 32 bytes, got 0"},
        {"key ID 0",
         [&] {
             // The key material is now good, so only the ID can be refused: 0 is not a usable key
             // ID.
             keys[1] = {0, kOtherKey.data(), 32};
         },
         "invalid value key ID 0"},
        {"ID rebound",
         [&] {
             // ID 1 already stands for kKey from the first entry, so giving it other bytes is
             // refused.
             keys[1] = {1, kOtherKey.data(), 32};
         },
         "value key ID 1, was already assigned different key material"},
        {"active unknown",
         [&] {
             // The same ID with the same material is accepted as a harmless repeat: the refusal
             // moves on to the active ID, 9, which no entry supplies.
             keys[1] = {1, kKey.data(), 32}, k.active_value_key_id = 9;
         },
         "value key unavailable: 9"},
        // Every keyring check passed: the base record's own checks come next.
        {"base address", [&] { k.active_value_key_id = 1, base.address_len = 3; },
         "address pointer is null for 3 bytes"},
    };
    for (const RefusalStep& step : ladder) {
        // Mended once, then tried on both exports, so the two must refuse the same state with the
        // same text.
        step.mend();
        expect_refusal(Result(quorvelin_client_connect_with_keyring_options(&k)), step.text,
                       step.what);
        // Selector 3 stands for the explicit-transport form here; the range of selectors is
        // covered by the tests above.
        expect_refusal(Result(quorvelin_client_connect_with_keyring_options_transport(&k, 3)),
                       step.text, step.what + " / selector 3");
    }
}

TEST(ConnectRefusals, KeyringPathSkipsTheRecordsProfileAndRootKey) {
    // The base record's encryption_profile is not looked at on the keyring path.
    QuorvelinNativeConnectOptions base{};
    // The plain record connects refuse this value with "unsupported encryption profile 7".
    base.encryption_profile = 7;
    base.address = bytes(kAddress), base.address_len = kAddress.size();
    // An unprotected keyring with no keys and an empty item-ID root key, so the keyring's own
    // checks find nothing to refuse.
    QuorvelinKeyringOptions k{};
    k.version = 1;
    k.base_options = &base;
    // The timeouts are still zero, and they are the last thing checked. Reaching that text proves
    // that profile 7 was passed over, and the refusal keeps the test from connecting.
    expect_refusal(Result(quorvelin_client_connect_with_keyring_options(&k)),
                   "client timeouts must be greater than zero milliseconds", "profile ignored");
}

}  // namespace
}  // namespace quorvelin::native::test

namespace quorvelin::native::test {
namespace {

TEST(ExportGuard, AnInternalFaultBecomesThePanicRecord) {
    // The lambda has no return statement, so its return type must be written out; it would
    // otherwise be deduced as void.
    const Result faulted(guarded_export([]() -> NativeResult { internal_fault("broken"); }));
    ASSERT_NE(faulted, nullptr);
    EXPECT_EQ(faulted->status, QUORVELIN_RESULT_STATUS_FAILED);
    EXPECT_EQ(faulted->kind, QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(faulted->error_category, QUORVELIN_ERROR_CATEGORY_INTERNAL);
    // A fixed text: the fault's own message, "broken", does not reach the caller.
    EXPECT_EQ(data_text(faulted.get()), "native client panicked");
    // An ordinary result must pass through the guard unchanged, also after an earlier call has
    // faulted.
    const Result answered(guarded_export([] { return done_result(); }));
    EXPECT_EQ(answered->kind, QUORVELIN_RESULT_KIND_DONE);
}

}  // namespace
}  // namespace quorvelin::native::test
