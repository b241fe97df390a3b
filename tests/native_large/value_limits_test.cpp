// The largest value each enveloped SET path stores and reads back with the default byte
// budget, through the exports on both worker transports. While a path seals, every form of
// the value that exists at once counts once, so the largest value is the budget shared by
// the forms a path holds together:
// - structured (one CBOR byte string): the caller's bytes, the decoded tree's copy, the
//   re-encoded payload and the envelope, four forms;
// - JSON (one string): the parsed string, the canonical text and the envelope, three forms
//   (the caller's text is freed once parsed);
// - protected (raw bytes sealed under a client root key): the caller's bytes and the
//   envelope, two forms.
// One byte more is refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native_large/large_values.hpp"

namespace quorvelin::native::test {
namespace {

// One CBOR byte string of `length` bytes in all (a 5-byte head), incompressible.
Bytes cbor_byte_string(std::size_t length) {
    const std::size_t content = length - 5;
    Bytes document{0x5A, static_cast<std::uint8_t>(content >> 24),
                   static_cast<std::uint8_t>(content >> 16),
                   static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content)};
    const Bytes body = pseudo_random_bytes(content, length);
    document.insert(document.end(), body.begin(), body.end());
    return document;
}

// One JSON string of `length` bytes in all, its own canonical text.
Bytes json_string(std::size_t length) {
    Bytes text = pseudo_random_bytes(length, length);
    for (std::uint8_t& c : text)
        c = static_cast<std::uint8_t>('a' + c % 26);
    text.front() = '"';
    text.back() = '"';
    return text;
}

Bytes random_bytes(std::size_t length) {
    return pseudo_random_bytes(length, length);
}

struct PathCase {
    const char* name;
    std::uint32_t set;
    std::uint32_t get;
    bool root_key;
    Bytes (*value_of)(std::size_t);
    std::size_t largest;
};

const PathCase kPaths[] = {
    {"structured", QUORVELIN_OPERATION_SET_STRUCTURED, QUORVELIN_OPERATION_GET_STRUCTURED, false,
     cbor_byte_string, 16'777'220},
    {"JSON", QUORVELIN_OPERATION_SET_JSON, QUORVELIN_OPERATION_GET_JSON, false, json_string,
     22'369'615},
    {"protected", QUORVELIN_OPERATION_SET, QUORVELIN_OPERATION_GET, true, random_bytes,
     33'554'423},
};

class ValueLimits : public NativeTransportTest {
  protected:
    // A client of its own per path: the protected one seals under a root key.
    Client connect_for(const PathCase& path) {
        const ConnectSettings settings = this->settings();
        QuorvelinNativeConnectOptions options = settings.options();
        const Bytes root_key(32, 0x42);
        if (path.root_key) {
            options.data_protection_key = root_key.data();
            options.data_protection_key_len = root_key.size();
        }
        Result connected(quorvelin_client_connect_transport(&options, selector_of(GetParam())));
        EXPECT_EQ(connected->kind, QUORVELIN_RESULT_KIND_CONNECTED) << data_text(connected.get());
        return Client(connected->client.release());
    }
};

TEST_P(ValueLimits, LargestValueOfEachPathIsStoredAndReadBackAndOneByteMoreIsRefused) {
    const Bytes key{0x64, 'l', 'i', 'm', 'i'};  // the text "limi" as a canonical key
    for (const PathCase& path : kPaths) {
        SCOPED_TRACE(path.name);
        Client client = connect_for(path);
        ASSERT_NE(client, nullptr);
        const auto call = [&](std::uint32_t op, const Bytes& value) {
            return Result(quorvelin_client_execute(client.get(), op, key.data(), key.size(),
                                                   value.data(), value.size(), 0, 0, 0));
        };
        {
            const Bytes value = path.value_of(path.largest);
            Result stored = call(path.set, value);
            ASSERT_TRUE(triple_of(stored) == kCreated || triple_of(stored) == kReplaced)
                << data_text(stored.get());
            stored.reset();
            EXPECT_EQ(client->request_budget->reserved(), 0u);

            Result read = call(path.get, {});
            ASSERT_EQ(triple_of(read), kValue) << data_text(read.get());
            EXPECT_TRUE(read->data == value);
            read.reset();
            EXPECT_EQ(client->request_budget->reserved(), 0u);
        }
        Result refused = call(path.set, path.value_of(path.largest + 1));
        EXPECT_EQ(triple_of(refused), kValueError) << data_text(refused.get());
        EXPECT_NE(data_text(refused.get()).find("limit 67108883 exceeded"), std::string::npos)
            << data_text(refused.get());
        refused.reset();
        EXPECT_EQ(client->request_budget->reserved(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ValueLimits, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
