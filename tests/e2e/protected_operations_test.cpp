// The protected operations end to end on every transport and runtime: each payload form
// under each protection profile, compressed or not; the refusals across forms; a stored
// value that was tampered with; and the order of the namespace and key checks.
#include "quorvelin/core/item/protected_operations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using Bytes = std::vector<std::uint8_t>;

// value() throws if the conversion refuses the name, so a bad name stops the test here instead of
// surfacing as an odd client error later.
ItemId item(std::string_view name) {
    return item_id_from_bytes(bytes_of(name)).value();
}

// The numeric values end up in the item names of the profile test, so two enumerators must not
// share one.
enum class Form { V0, Json, Structured };

// A long, repetitive value of each form: compression shrinks it, and its text is easy to
// find in (or miss from) the stored bytes.
const std::string kText(600, 'q');

// The leading 0x00 is the version byte that makes this a version-0 value; without it the first 'q'
// would be read as the version. The whole value is 601 bytes.
Bytes v0_value() {
    Bytes value{0x00};
    value.insert(value.end(), kText.begin(), kText.end());
    return value;
}

std::string json_text() {
    // Members in canonical order, so the parsed tree compares equal to the stored one.
    return R"({"n":[1,2.5,null,true],"name":")" + kText + R"("})";
}

// CBOR {"name": kText} (text of 600 bytes: major 3, two-byte length).
Bytes structured_value() {
    // 0xA1 opens a map of one pair and 0x64 a text of four bytes. The length 0x02 0x58 is 2 * 256
    // + 88 = 600, so it must change together with the size of kText. The whole value is 9 + 600 =
    // 609 bytes.
    Bytes cbor{0xA1, 0x64, 'n', 'a', 'm', 'e', 0x79, 0x02, 0x58};
    cbor.insert(cbor.end(), kText.begin(), kText.end());
    return cbor;
}

// Compares bytes with chars, which is exact for ASCII needles such as kText; above 0x7F a signed
// char would not equal the same byte.
bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Gives a success a fixed text as well, so a test that expects a refusal can compare strings
// directly and prints something readable when the call went through.
template <class T>
std::string rendered_outcome(const std::expected<T, ClientError>& result) {
    return result ? std::string("(succeeded)") : fmt_client_error(result.error());
}

// Each test names only the settings it cares about through designated initializers, which must
// follow the order of these members.
struct ClientSettings {
    ProtectionProfile profile = ProtectionProfile::Unprotected;
    bool compressed = false;
    KeySpec key_spec = KeySpec::NamespaceHash;
};

// The base class owns the server and drives the runtime. This fixture adds a namespace that exists
// before a test body starts, and keeps a handle to each client so that TearDown can inspect its
// budget.
template <class Flavor>
class ProtectedOperations : public TestServerClients<typename Flavor::Runtime> {
  protected:
    using Base = TestServerClients<typename Flavor::Runtime>;
    using Base::run;
    using Base::server_;

    void SetUp() override {
        Base::SetUp();
        // Without a server there is no store to prepare, and going on would dereference an empty
        // pointer.
        if (!server_) {
            return;
        }
        // The open runs directly on the store, not through a client, so tests can address items by
        // namespace ID without having a client resolve the namespace first. value() below throws
        // if the open did not create it.
        const ts::Request open{ts::Opcode::NamespaceOpen, 0,
                               ts::requests::NamespaceOpen{Bytes{}, true, ts::WirePolicy{0, {}}}};
        server_->store().execute(open);
        namespace_id_ = server_->store().find_namespace(Bytes{}).value().id;
    }

    void TearDown() override {
        // The test body's results are gone by now, so a reservation still counted here was leaked
        // by an operation. This has to run before clients_ is cleared, and the clients have to go
        // before the base class tears down what they are connected to.
        for (const ConnectedClient& client : clients_) {
            EXPECT_EQ(client.core->request_budget()->reserved(), 0u);
        }
        clients_.clear();
        Base::TearDown();
    }

    ConnectedClient connect(ClientSettings settings = {}) {
        ClientOptions options = options_for(*server_, Flavor::port(*server_));
        // A reference into options, so it must not be used once options has been moved into
        // connect_client.
        ValueProtectionOptions& protection = options.value_protection;
        // A fixed root gives each client of the fixture the same keys, so what one client stored
        // can be opened by another.
        std::array<std::uint8_t, 32> root{};
        root.fill(0x5A);
        protection.client_keys = derive_client_keys(root);
        protection.profile = settings.profile;
        // Marking the profile as explicit makes connect_client refuse an encryption profile that
        // comes without keys, which is why the keys are set above whatever the profile is.
        protection.encryption_profile_explicit = true;
        protection.key_spec = settings.key_spec;
        // Minimums of zero leave no size or savings threshold that could keep a test value from
        // being compressed.
        protection.compression = settings.compressed
                                     ? ValueCompressionOptions{.mode = ValueCompression::Zstd,
                                                               .min_bytes = 0,
                                                               .min_savings = 0,
                                                               .level = 3}
                                     : ValueCompressionOptions{};
        auto client = run(connect_client(Flavor::make_transport(), std::move(options)));
        EXPECT_TRUE(client) << rendered_outcome(client);
        clients_.push_back(*client);
        return *client;
    }

    JsonValue json(std::string_view text) {
        // The budget of 1 MiB is made for this one parse. It is separate from any client's budget,
        // so parsed test values cannot disturb the check in TearDown.
        auto parsed = parse_json_value(text, ValueCodecLimits{}, new_request_budget(1 << 20));
        EXPECT_TRUE(parsed);
        return std::move(parsed->value);
    }

    // Reads the server's store directly, bypassing the client, so a test sees the bytes as they
    // are held and not as a read would open them. An absent item gives nullopt.
    std::optional<ts::StoredItem> stored(const ItemId& id) {
        return server_->store().find_item(namespace_id_,
                                          Bytes(id.bytes().begin(), id.bytes().end()));
    }

    NamespaceId namespace_id_ = 0;
    std::vector<ConnectedClient> clients_;
};

TYPED_TEST_SUITE(ProtectedOperations, AllFlavors, FlavorNames);

TYPED_TEST(ProtectedOperations, EveryFormUnderEveryProfileCompressedOrNot) {
    using P = ProtectionProfile;
    for (const P profile : {P::Unprotected, P::Compact, P::Robust}) {
        for (const bool compressed : {false, true}) {
            // One client for each pair of settings: three profiles times two compression choices
            // make six clients, and with three forms each, 18 cases per flavor.
            ConnectedClient client = this->connect({.profile = profile, .compressed = compressed});
            for (const Form form : {Form::V0, Form::Json, Form::Structured}) {
                // A name such as one ending in "-true-2" (compressed, Structured) belongs to a
                // single case. No two cases share an item, which the checks for
                // SetOutcome::Created rely on.
                const std::string name = std::format("{}-{}-{}", static_cast<int>(profile),
                                                     compressed, static_cast<int>(form));
                SCOPED_TRACE(name);
                const ItemId id = item(name);
                const NamespaceId ns = this->namespace_id_;
                if (form == Form::V0) {
                    auto set =
                        this->run(ffi_adapter_set_v0(client, ns, id, uncounted(v0_value()), {}));
                    // A result that holds an error compares unequal to any outcome, so this checks
                    // for success and for the outcome at once.
                    ASSERT_EQ(set, SetOutcome::Created) << rendered_outcome(set);
                    auto got = this->run(protected_get_v0(client, ns, id));
                    ASSERT_TRUE(got) << rendered_outcome(got);
                    EXPECT_EQ(*got, v0_value());
                    // Caller-owned: stored as given, whatever the profile.
                    EXPECT_EQ(this->stored(id)->value, v0_value());
                    // Skips the checks below: a version-0 value stays readable in the store and
                    // keeps its size even when the client compresses.
                    continue;
                }
                std::size_t plain_size = 0;
                if (form == Form::Json) {
                    auto set = this->run(ffi_adapter_set_json(
                        client, ns, id, uncounted(this->json(json_text())), {}));
                    ASSERT_EQ(set, SetOutcome::Created) << rendered_outcome(set);
                    auto got = this->run(ffi_adapter_get_json(client, ns, id));
                    // There are two layers: the outer result says whether the read succeeded, the
                    // inner optional whether the item exists. Both must hold before **got may be
                    // used.
                    ASSERT_TRUE(got && *got) << rendered_outcome(got);
                    EXPECT_EQ(**got, this->json(json_text()));
                    plain_size = json_text().size();
                } else {
                    auto set = this->run(ffi_adapter_set_structured(
                        client, ns, id, uncounted(structured_value()), {}));
                    ASSERT_EQ(set, SetOutcome::Created) << rendered_outcome(set);
                    auto got = this->run(ffi_adapter_get_structured(client, ns, id));
                    ASSERT_TRUE(got && *got) << rendered_outcome(got);
                    EXPECT_EQ(**got, structured_value());
                    // The second read function is checked only for success and presence; the
                    // content was compared through the adapter just above.
                    auto tree = this->run(protected_get_structured(client, ns, id));
                    ASSERT_TRUE(tree && *tree) << rendered_outcome(tree);
                    plain_size = structured_value().size();
                }
                const Bytes stored = this->stored(id).value().value.to_bytes();
                // Plain text shows only when neither compressed nor protected.
                EXPECT_EQ(contains(stored, kText), !compressed && profile == P::Unprotected);
                // The plain sizes are 633 bytes for the JSON text and 609 for the CBOR. The stored
                // value must stay below that with the protection's own bytes included, which works
                // only if compression comes before encryption, since ciphertext does not shrink.
                if (compressed) {
                    EXPECT_LT(stored.size(), plain_size);
                }
            }
        }
    }
}

TYPED_TEST(ProtectedOperations, FormsRefuseEachOthersValues) {
    ConnectedClient client = this->connect({.profile = ProtectionProfile::Robust});
    const NamespaceId ns = this->namespace_id_;
    ASSERT_TRUE(this->run(
        ffi_adapter_set_json(client, ns, item("json"), uncounted(this->json("[1]")), {})));
    ASSERT_TRUE(this->run(
        ffi_adapter_set_structured(client, ns, item("cbor"), uncounted(Bytes{0x01}), {})));
    ASSERT_TRUE(this->run(protected_set_v0(client, ns, item("v0"), uncounted(Bytes{0x00}), {})));

    // The version-0 read stops at the version byte of a formatted value. The JSON and structured
    // reads accept that version and fail on the value's format instead, so the messages differ by
    // direction.
    EXPECT_EQ(rendered_outcome(this->run(protected_get_v0(client, ns, item("json")))),
              "value transformation failed: unsupported value-format version 1");
    EXPECT_EQ(rendered_outcome(this->run(protected_get_json(client, ns, item("cbor")))),
              "value transformation failed: formatted value is not OpaqueBytes");
    EXPECT_EQ(rendered_outcome(this->run(protected_get_structured(client, ns, item("json")))),
              "value transformation failed: formatted value is not StructuredValue-CBOR-v1");
    EXPECT_EQ(rendered_outcome(this->run(protected_get_json(client, ns, item("v0")))),
              "value transformation failed: caller-owned version-0 value requires the explicit "
              "pass-through API");
    // The single byte 0x00 is a whole version-0 value.
    EXPECT_EQ(this->run(protected_get_v0(client, ns, item("v0"))).value(), Bytes{0x00});

    // Version-0 writes are checked before anything is sent.
    const std::size_t sets = this->server_->log().of_kind(ts::EventKind::Request).size();
    // An empty value has no version byte to read, hence "truncated" and not "unsupported".
    EXPECT_EQ(rendered_outcome(
                  this->run(protected_set_v0(client, ns, item("bad"), uncounted(Bytes{}), {}))),
              "value transformation failed: invalid value envelope version: field is truncated");
    EXPECT_EQ(rendered_outcome(this->run(
                  ffi_adapter_set_v0(client, ns, item("bad"), uncounted(Bytes{0x01, 0x00}), {}))),
              "value transformation failed: unsupported value-format version 1");
    // 0x01 is already a complete CBOR item, so 0x02 is a second one behind it. rfind with position
    // 0 returns 0 only if the message starts with the prefix; the rest of the text is left open.
    EXPECT_EQ(rendered_outcome(this->run(ffi_adapter_set_structured(
                                   client, ns, item("bad"), uncounted(Bytes{0x01, 0x02}), {})))
                  .rfind("value transformation failed: ", 0),
              0u);
    // The count covers requests of any opcode, so an unchanged number shows that none of the three
    // refused writes sent anything at all.
    EXPECT_EQ(this->server_->log().of_kind(ts::EventKind::Request).size(), sets);

    // Absent items are absent for every read, not errors.
    EXPECT_EQ(this->run(protected_get_v0(client, ns, item("none"))), std::nullopt);
    EXPECT_EQ(this->run(protected_get_json(client, ns, item("none")))->has_value(), false);
    // Comparing with nullopt also rules out an error, because a result holding an error is not
    // equal to it.
    EXPECT_EQ(this->run(ffi_adapter_get_structured(client, ns, item("none"))), std::nullopt);
}

TYPED_TEST(ProtectedOperations, ATamperedStoredValueIsRefused) {
    for (const ProtectionProfile profile :
         {ProtectionProfile::Compact, ProtectionProfile::Robust}) {
        ConnectedClient client = this->connect({.profile = profile});
        const NamespaceId ns = this->namespace_id_;
        const ItemId id = item("tampered");
        // The second round overwrites the item the first one left, so this asks only for success,
        // not for SetOutcome::Created.
        ASSERT_TRUE(this->run(
            ffi_adapter_set_structured(client, ns, id, uncounted(structured_value()), {})));
        Bytes stored = this->stored(id).value().value.to_bytes();
        // Flips a single bit and keeps the length, so only authentication can notice the change.
        stored.back() ^= 0x01;
        // The plain set sends the bytes as they are. A protected write would wrap them again and
        // the read would then succeed in opening the outer layer.
        ASSERT_TRUE(this->run(
            set(client.core, ns, id, BudgetedValue{.bytes = stored, .reservation = {}}, {})));
        EXPECT_EQ(rendered_outcome(this->run(ffi_adapter_get_structured(client, ns, id))),
                  "value transformation failed: value authentication failed");
        // Stored under another item ID, the same bytes do not open either.
        ASSERT_TRUE(this->run(
            ffi_adapter_set_structured(client, ns, id, uncounted(structured_value()), {})));
        // The item was written afresh, so these bytes are intact. The refusal below can therefore
        // come only from the item ID, which the authentication covers.
        const Bytes moved = this->stored(id).value().value.to_bytes();
        ASSERT_TRUE(this->run(set(client.core, ns, item("elsewhere"),
                                  BudgetedValue{.bytes = moved, .reservation = {}}, {})));
        EXPECT_EQ(
            rendered_outcome(this->run(ffi_adapter_get_structured(client, ns, item("elsewhere")))),
            "value transformation failed: value authentication failed");
    }
}

// Uses a key that is malformed on purpose: whichever error comes back tells which of the two steps
// ran first.
TYPED_TEST(ProtectedOperations, TheNamespaceIsResolvedBeforeTheKeyIsRead) {
    ConnectedClient client = this->connect();
    // Added after connecting, because the namespace is opened by the first canonical-key
    // operation. The fault is spent on that one request, so the second call gets past the open and
    // reaches the key.
    this->server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceOpen},
                                              .status = 0x85,
                                              .payload = bytes_of("open refused")});
    // 0xFF alone is not a complete CBOR item. Had the key been read first, this call would report
    // a key error and not the server's refusal.
    auto refused = this->run(ffi_adapter_delete_canonical(client, Bytes{0xFF}));
    EXPECT_EQ(rendered_outcome(refused).find("open refused") != std::string::npos, true)
        << rendered_outcome(refused);
    // Resolved now: the same key fails on its own.
    auto malformed = this->run(delete_by_canonical_key(client, Bytes{0xFF}));
    EXPECT_EQ(rendered_outcome(malformed).rfind("key transformation failed: ", 0), 0u)
        << rendered_outcome(malformed);
}

TYPED_TEST(ProtectedOperations, AByteKeySpecRefusesOtherKeysBeforeSending) {
    ConnectedClient client = this->connect({.key_spec = KeySpec::ByteKeyOrHash});
    // CBOR for the integer 7: a well-formed key, so the refusal is about its type and not its
    // encoding.
    const Bytes integer_key{0x07};
    const std::string text =
        "key transformation failed: key format ByteKeyOrHash requires key type bytes, got Integer";
    EXPECT_EQ(rendered_outcome(this->run(get_structured_by_canonical_key(client, integer_key))),
              text);
    EXPECT_EQ(rendered_outcome(
                  this->run(set_structured_by_canonical_key(client, integer_key, Bytes{0x01}, {}))),
              text);
    EXPECT_EQ(rendered_outcome(this->run(delete_by_canonical_key(client, integer_key))), text);
    EXPECT_EQ(rendered_outcome(this->run(ffi_adapter_delete_canonical(client, integer_key))), text);
    // Namespace opens are allowed here because the namespace is resolved before the key is looked
    // at. Any other opcode would mean that a refused key had led to an item request.
    for (const ts::Event& event : this->server_->log().of_kind(ts::EventKind::Request)) {
        EXPECT_EQ(event.opcode, ts::Opcode::NamespaceOpen);
    }
}

TYPED_TEST(ProtectedOperations, ByCanonicalKeyRoundTrip) {
    ConnectedClient client = this->connect();
    // CBOR text of three bytes. The default NamespaceHash setting takes a text key, which
    // ByteKeyOrHash would refuse.
    const Bytes key{0x63, 'k', 'e', 'y'};
    // Shows that the item is absent at the start, so Created below is the result of this test's
    // own write.
    EXPECT_EQ(this->run(get_structured_by_canonical_key(client, key)), std::nullopt);
    EXPECT_EQ(this->run(set_structured_by_canonical_key(client, key, structured_value(), {})),
              SetOutcome::Created);
    EXPECT_EQ(this->run(get_structured_by_canonical_key(client, key)).value(), structured_value());
    EXPECT_EQ(this->run(delete_by_canonical_key(client, key)), DeleteOutcome::Deleted);
    // The second delete goes through the other function with the same key: NotFound is an ordinary
    // outcome, not an error.
    EXPECT_EQ(this->run(ffi_adapter_delete_canonical(client, key)), DeleteOutcome::NotFound);
}

}  // namespace
}  // namespace quorvelin::core
