// The largest value each SET path stores and reads back with the default byte budget,
// through the exports on both worker transports, as a client's first call (which opens
// the client's namespace while the value is held) and as a later one. Every byte a path
// holds at once counts once:
// - raw bytes: the item ID, the value and the room kept beside them for the rest of the
//   frame or a namespace open;
// - structured (one CBOR byte string): the caller's bytes, the decoded tree's copy, the
//   re-encoded payload and the envelope, four forms;
// - JSON (one string): the parsed string, the canonical text and the envelope, three forms
//   (the caller's text is freed once parsed);
// - protected (raw bytes sealed under a client root key): the caller's bytes and the
//   envelope, two forms.
// One byte more is refused at once, before anything is sent. No call comes near its
// timeout: a request that waited for budget only it holds would wait out all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "native_large/large_values.hpp"
#include "quorvelin/native/jobs/input_room.hpp"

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

const Bytes kItemId = bytes_of("large-raw-value!");   // 16 bytes
const Bytes kCanonicalKey{0x64, 'l', 'i', 'm', 'i'};  // the text "limi"
// Another item, absent, for the request that comes first in a later call.
const Bytes kOtherItemId = bytes_of("another-raw-item");
const Bytes kOtherCanonicalKey{0x64, 'o', 't', 'h', 'r'};

constexpr std::uint64_t kRequestTimeoutMs = 120'000;
// Far above any honest call here, far below the timeout.
constexpr auto kPromptly = std::chrono::milliseconds(kRequestTimeoutMs / 3);

struct PathCase {
    const char* name;
    bool raw;
    std::uint32_t set;
    std::uint32_t get;
    bool root_key;
    Bytes (*value_of)(std::size_t);
    std::size_t largest;
    Triple refused;
    std::string refusal_text;
};

const PathCase kPaths[] = {
    {"raw", true, QUORVELIN_OPERATION_SET, QUORVELIN_OPERATION_GET, false, random_bytes, 67'108'829,
     kInvalidArgument,
     "FFI input admission failed: client in-flight byte budget 67108883 bytes exceeded by " +
         std::to_string(kDefaultBudget + 1)},
    {"structured", false, QUORVELIN_OPERATION_SET_STRUCTURED, QUORVELIN_OPERATION_GET_STRUCTURED,
     false, cbor_byte_string, 16'777'220, kValueError, "limit 67108883 exceeded"},
    {"JSON", false, QUORVELIN_OPERATION_SET_JSON, QUORVELIN_OPERATION_GET_JSON, false, json_string,
     22'369'615, kValueError, "limit 67108883 exceeded"},
    {"protected", false, QUORVELIN_OPERATION_SET, QUORVELIN_OPERATION_GET, true, random_bytes,
     33'554'423, kValueError, "limit 67108883 exceeded"},
};

class ValueLimits : public NativeTransportTest {
  protected:
    // A client of its own per case: the protected one seals under a root key.
    Client connect_for(const PathCase& path) {
        ConnectSettings settings = this->settings();
        settings.request_timeout_ms = kRequestTimeoutMs;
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

    // A failure's text; a value is not printed.
    static std::string failure_text(const Result& result) {
        return result->kind == QUORVELIN_RESULT_KIND_VALUE ? std::string("a value")
                                                           : data_text(result.get());
    }

    // One call through the path's export, timed (the timings are printed for the record).
    Result call(const PathCase& path, std::uint32_t op, const Bytes& value, const char* what,
                bool other_item = false) {
        const Bytes& key = path.raw ? (other_item ? kOtherItemId : kItemId)
                                    : (other_item ? kOtherCanonicalKey : kCanonicalKey);
        const auto started = std::chrono::steady_clock::now();
        Result result(path.raw
                          ? quorvelin_client_execute_raw(client_.get(), op, key.data(), key.size(),
                                                         value.data(), value.size(), 0, 0, 0)
                          : quorvelin_client_execute(client_.get(), op, key.data(), key.size(),
                                                     value.data(), value.size(), 0, 0, 0));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::printf("%s, %s, %s: %lld ms\n",
                    GetParam() == NativeTransport::TlsOverTcp ? "TLS over TCP" : "QUIC", path.name,
                    what, static_cast<long long>(took.count()));
        EXPECT_LT(took, kPromptly) << what << ": " << failure_text(result);
        return result;
    }

    void check(const PathCase& path, bool first_call) {
        client_ = connect_for(path);
        ASSERT_NE(client_, nullptr);
        if (!first_call) {
            Result absent = call(path, path.get, {}, "earlier GET", true);
            ASSERT_EQ(triple_of(absent), kAbsent) << failure_text(absent);
        }
        {
            const Bytes value = path.value_of(path.largest);
            Result stored =
                call(path, path.set, value,
                     first_call ? "largest SET, first call" : "largest SET, later call");
            ASSERT_TRUE(triple_of(stored) == kCreated || triple_of(stored) == kReplaced)
                << failure_text(stored);
            stored.reset();
            EXPECT_EQ(client_->request_budget->reserved(), 0u);

            Result read = call(path, path.get, {}, "GET back");
            ASSERT_EQ(triple_of(read), kValue) << failure_text(read);
            EXPECT_TRUE(read->data == value);
            read.reset();
            EXPECT_EQ(client_->request_budget->reserved(), 0u);
        }
        Result refused = call(path, path.set, path.value_of(path.largest + 1), "one byte more");
        EXPECT_EQ(triple_of(refused), path.refused) << data_text(refused.get());
        EXPECT_NE(data_text(refused.get()).find(path.refusal_text), std::string::npos)
            << data_text(refused.get());
        refused.reset();
        EXPECT_EQ(client_->request_budget->reserved(), 0u);
    }

    void TearDown() override {
        client_.reset();
        NativeTransportTest::TearDown();
    }

    Client client_;
};

TEST_P(ValueLimits, LargestValueOfEachPathIsStoredPromptlyAsFirstOrLaterCall) {
    // The raw figure: the budget less the item ID and the room kept beside it.
    ASSERT_EQ(kPaths[0].largest, kDefaultBudget - kItemId.size() - ITEM_REQUEST_ROOM);
    // The raw figure: the budget less the item ID and the room kept beside it.
    for (const PathCase& path : kPaths) {
        for (const bool first_call : {true, false}) {
            SCOPED_TRACE(std::string(path.name) + (first_call ? ", first call" : ", later call"));
            check(path, first_call);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ValueLimits, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
