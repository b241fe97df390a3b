#pragma once

// What the tests of values near the byte budget share: a connected client per transport,
// calls through the exports, and values that no compression shrinks.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/protocol/limits.hpp"

namespace quorvelin::native::test {

using Bytes = std::vector<std::uint8_t>;

// A native client's in-flight byte budget: the largest response frame.
inline constexpr std::uint64_t kDefaultBudget = 67'108'883;
inline constexpr std::size_t kMaxPayload = protocol::MAX_PAYLOAD_LEN;

// `length` bytes of a xorshift stream: the same for the same seed, and incompressible.
inline Bytes pseudo_random_bytes(std::size_t length, std::uint64_t seed) {
    Bytes bytes(length);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        bytes[i] = static_cast<std::uint8_t>(state >> (8 * (i % 8)));
    }
    return bytes;
}

class LargeValuesTest : public NativeTransportTest {
  protected:
    void SetUp() override {
        NativeTransportTest::SetUp();
        if (!server_)
            return;
        client_ = connected();
        ASSERT_NE(client_, nullptr);
    }

    void TearDown() override {
        client_.reset();
        NativeTransportTest::TearDown();
    }

    Result raw(std::uint32_t op, const Bytes& key, const Bytes& value = {}) {
        return Result(quorvelin_client_execute_raw(client_.get(), op, key.data(), key.size(),
                                                   value.data(), value.size(), 0, 0, 0));
    }

    std::uint64_t reserved() const { return client_->request_budget->reserved(); }

    // The client's own namespace, once its first item request has opened it.
    std::uint64_t selected_namespace() const {
        return server_->store().find_namespace(Bytes{}).value().id;
    }

    Client client_;
};

}  // namespace quorvelin::native::test
