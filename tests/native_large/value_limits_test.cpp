// The largest value each enveloped SET path stores with the default byte budget, measured
// through the exports: the enveloped paths hold their working buffers while they seal, so
// their values stay well below the raw path's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "native_large/large_values.hpp"

namespace quorvelin::native::test {
namespace {

enum class SetPath : std::uint8_t { Structured, Json, Protected };

// A value of exactly `length` bytes for the path, incompressible where it may be.
Bytes value_of(SetPath path, std::size_t length) {
    switch (path) {
        case SetPath::Structured: {
            // One CBOR byte string (the 4-byte length form): 5 bytes of head.
            const std::size_t content = length - 5;
            Bytes document{0x5A, static_cast<std::uint8_t>(content >> 24),
                           static_cast<std::uint8_t>(content >> 16),
                           static_cast<std::uint8_t>(content >> 8),
                           static_cast<std::uint8_t>(content)};
            const Bytes body = pseudo_random_bytes(content, length);
            document.insert(document.end(), body.begin(), body.end());
            return document;
        }
        case SetPath::Json: {
            // One JSON string of letters.
            Bytes text = pseudo_random_bytes(length, length);
            for (std::uint8_t& c : text)
                c = static_cast<std::uint8_t>('a' + c % 26);
            text.front() = '"';
            text.back() = '"';
            return text;
        }
        case SetPath::Protected:
            break;
    }
    return pseudo_random_bytes(length, length);
}

const char* path_name(SetPath path) {
    switch (path) {
        case SetPath::Structured:
            return "structured (one CBOR byte string)";
        case SetPath::Json:
            return "JSON (one string)";
        case SetPath::Protected:
            break;
    }
    return "protected (Robust, incompressible bytes)";
}

class ValueLimits : public LargeValuesTest {
  protected:
    void TearDown() override {
        protected_client_.reset();
        LargeValuesTest::TearDown();
    }

    // The enveloped SET of the path; the protected one seals under a client root key.
    Result set(SetPath path, const Bytes& value) {
        const Bytes item_id = bytes_of("value-limits");
        switch (path) {
            case SetPath::Structured:
                return raw(QUORVELIN_OPERATION_SET_STRUCTURED, item_id, value);
            case SetPath::Json:
                return raw(QUORVELIN_OPERATION_SET_JSON, item_id, value);
            case SetPath::Protected:
                break;
        }
        if (protected_client_ == nullptr) {
            const ConnectSettings settings = this->settings();
            QuorvelinNativeConnectOptions options = settings.options();
            const Bytes root_key(32, 0x42);
            options.data_protection_key = root_key.data();
            options.data_protection_key_len = root_key.size();
            Result connected(quorvelin_client_connect_transport(&options, selector_of(GetParam())));
            EXPECT_EQ(connected->kind, QUORVELIN_RESULT_KIND_CONNECTED)
                << data_text(connected.get());
            protected_client_.reset(connected->client.release());
        }
        const Bytes key{0x64, 'l', 'i', 'm', 'i'};  // the text "limi" as a canonical key
        return Result(quorvelin_client_execute(protected_client_.get(), QUORVELIN_OPERATION_SET,
                                               key.data(), key.size(), value.data(), value.size(),
                                               0, 0, 0));
    }

    bool stores(SetPath path, std::size_t length) {
        Result result = set(path, value_of(path, length));
        const bool stored = triple_of(result) == kCreated || triple_of(result) == kReplaced;
        last_refusal_ = stored ? std::string() : data_text(result.get());
        return stored;
    }

    Client protected_client_;
    std::string last_refusal_;
};

// Finds, by bisection, the largest value each enveloped path stores (the raw path's is the
// budget less the frame's own bytes, which the large SET test pins) and prints it. Each
// stored probe crosses the network, so it is left out of the suite: run it with
// --gtest_also_run_disabled_tests --gtest_filter='*ValueLimits*'.
TEST_P(ValueLimits, DISABLED_MeasureLargestValueOfEachPath) {
    for (SetPath path : {SetPath::Structured, SetPath::Json, SetPath::Protected}) {
        std::size_t lo = std::size_t{1} << 20;  // stores
        std::size_t hi = kMaxPayload;           // refused
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (stores(path, mid) ? lo : hi) = mid;
        }
        EXPECT_TRUE(stores(path, lo));
        EXPECT_FALSE(stores(path, hi));
        std::printf("%s: largest %zu bytes; one more: %s\n", path_name(path), lo,
                    last_refusal_.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ValueLimits, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
