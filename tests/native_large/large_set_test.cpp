// SETs near the client's byte budget through the exports, on both worker transports: each
// byte of a SET counts once, so any raw value whose frame fits the default budget is
// stored, and one byte more is refused before anything is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "native/native_test_support.hpp"
#include "native_large/large_values.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/native/exports/request_inputs.hpp"

namespace quorvelin::native::test {
namespace {

// The frame of a raw SET of `value_length` bytes under `item_id`, as the client encodes it
// (with no SET options, and a request ID of one byte, as the client's first requests have).
std::uint64_t set_frame_length(std::uint64_t namespace_id, const Bytes& item_id,
                               std::size_t value_length) {
    auto id = core::item_id_from_bytes(item_id).value();
    auto record = core::build_set_request(namespace_id, core::item_id_to_protocol(id),
                                          set_options_from_ffi(0, 0).value(), Bytes(value_length));
    return core::encode_operation_request(std::move(record.value()), 1).value().total_length();
}

using LargeSet = LargeValuesTest;

TEST_P(LargeSet, RawValueWhoseFrameFitsTheBudgetIsStoredAndReadBack) {
    const Bytes item_id = bytes_of("large-raw-value!");
    Result absent = raw(QUORVELIN_OPERATION_GET, item_id);  // opens the client's namespace
    ASSERT_EQ(triple_of(absent), kAbsent) << data_text(absent.get());
    absent.reset();
    const std::uint64_t namespace_id = selected_namespace();

    // Everything in the frame but the value, for values of this size class.
    const std::size_t probe = kMaxPayload - 64;
    const std::uint64_t overhead = set_frame_length(namespace_id, item_id, probe) - probe;
    const std::size_t largest = kDefaultBudget - overhead;
    ASSERT_EQ(set_frame_length(namespace_id, item_id, largest), kDefaultBudget);
    std::printf("largest raw value stored with the default budget: %zu bytes\n", largest);

    for (const std::size_t length : {std::size_t{48} << 20, largest}) {
        SCOPED_TRACE(length);
        const Bytes value = pseudo_random_bytes(length, length);
        Result stored = raw(QUORVELIN_OPERATION_SET, item_id, value);
        ASSERT_TRUE(triple_of(stored) == kCreated || triple_of(stored) == kReplaced)
            << data_text(stored.get());
        stored.reset();
        EXPECT_EQ(reserved(), 0u);

        Result read = raw(QUORVELIN_OPERATION_GET, item_id);
        ASSERT_EQ(triple_of(read), kValue) << data_text(read.get());
        EXPECT_TRUE(read->data == value);
        read.reset();
        EXPECT_EQ(reserved(), 0u);
    }

    // One byte more and the frame no longer fits: the send step refuses it before
    // writing, which a SET reports as an unknown outcome.
    Result refused = raw(QUORVELIN_OPERATION_SET, item_id, Bytes(largest + 1, 0x5A));
    EXPECT_EQ(triple_of(refused), kAmbiguous);
    EXPECT_NE(data_text(refused.get())
                  .find("client in-flight byte budget 67108883 bytes exceeded by " +
                        std::to_string(kDefaultBudget + 1)),
              std::string::npos)
        << data_text(refused.get());
    refused.reset();
    EXPECT_EQ(reserved(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LargeSet, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
