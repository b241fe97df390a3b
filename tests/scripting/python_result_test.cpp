// The scripting host's records and lock without a server: the NULL rules of every export,
// the kinds failures map to, and the poisoned lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "quorvelin/scripting/python_client.hpp"
#include "scripting/python_test_support.hpp"

namespace quorvelin::scripting::test {
namespace {

using core::ClientError;
namespace ce = core::client_errors;
using protocol::ResponseStatus;

// Each error goes through python_error_result and is then read back through the exports alone. The
// kind must match the table, the data must be exactly the text of fmt_client_error, and
// take_client must give null, because a failure record carries no client. A new error type that
// should count as a limit needs a row here.
TEST(PythonResultKind, FailuresMapToLimitsUnknownOutcomesOrErrors) {
    struct Case {
        ClientError error;
        std::uint32_t kind;
    };
    // Used by two rows. On its own this timeout is a plain error, but wrapped by ambiguous_outcome
    // for a Set it turns into an unknown outcome, so the wrapper decides the kind and not the
    // cause.
    const ClientError timeout = ce::Timeout{core::Operation::ResponseBodyRead};
    const Case cases[] = {
        {ce::ResponseTooLarge{67'108'883}, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {ce::ResourceLimit{10, 5}, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {ce::Server{ResponseStatus::TooLarge, "big"}, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {ce::Server{ResponseStatus::Overloaded, "busy"}, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {ce::Server{ResponseStatus::NoCapacity, "full"}, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {ce::Server{ResponseStatus::Timeout, "slow"}, QUORVELIN_RESULT_KIND_ERROR},
        {ce::Server{ResponseStatus::NamespaceNotFound, "gone"}, QUORVELIN_RESULT_KIND_ERROR},
        {core::ambiguous_outcome(core::Operation::Set, timeout),
         QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN},
        // An ambiguous outcome stays unknown even when its cause was a limit.
        {core::ambiguous_outcome(core::Operation::Set, ce::ResourceLimit{10, 5}),
         QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN},
        {core::client_error_from_value_error(
             core::value_errors::ResourceLimit{core::ValueLimitKind::EnvelopeBytes, 64, 65}),
         QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        // Every size limit of the value format, the structured codec's wrapped ones too.
        {core::client_error_from_value_error(
             core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
                 value::StructuredValueLimitKind::Bytes, 64, 65}}),
         QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {core::client_error_from_value_error(
             core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
                 value::StructuredValueLimitKind::Depth, 128, 129}}),
         QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {core::client_error_from_value_error(core::value_errors::EncodedValueTooLarge{65, 64}),
         QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED},
        {core::client_error_from_value_error(
             core::value_errors::Structured{value::structured_value_errors::Truncated{3}}),
         QUORVELIN_RESULT_KIND_ERROR},
        {core::client_error_from_value_error(core::value_errors::Allocation{64}),
         QUORVELIN_RESULT_KIND_ERROR},
        {core::client_error_from_value_error(core::value_errors::ExpectedStructuredValue{}),
         QUORVELIN_RESULT_KIND_ERROR},
        {timeout, QUORVELIN_RESULT_KIND_ERROR},
        {ce::ClientClosed{}, QUORVELIN_RESULT_KIND_ERROR},
        {core::configuration_error("namespace",
                                   "no namespace is selected; call namespace_open first"),
         QUORVELIN_RESULT_KIND_ERROR},
    };
    for (const Case& c : cases) {
        const std::string text = core::fmt_client_error(c.error);
        SCOPED_TRACE(text);
        // release() gives up the first owner before Result takes over; with two owners the record
        // would be freed twice. Result frees it through the exported free function.
        Result result(python_error_result(c.error).release());
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), c.kind);
        EXPECT_EQ(data_text(result.get()), text);
        EXPECT_EQ(quorvelin_python_result_take_client(result.get()), nullptr);
    }
}

// A caller may pass on a null handle without testing it first. The accessors answer with zero or
// null, and the two frees at the end have nothing to expect: they pass by returning.
TEST(PythonExports, AcceptNull) {
    EXPECT_EQ(quorvelin_python_result_kind(nullptr), 0u);
    EXPECT_EQ(quorvelin_python_result_data(nullptr), nullptr);
    EXPECT_EQ(quorvelin_python_result_data_length(nullptr), 0u);
    EXPECT_EQ(quorvelin_python_result_take_client(nullptr), nullptr);
    quorvelin_python_result_free(nullptr);
    quorvelin_python_client_free(nullptr);
}

TEST(PythonExports, EmptyDataReadsAsNullEvenWithABuffer) {
    PythonResultPtr result = python_result(QUORVELIN_RESULT_KIND_NOT_FOUND);
    // Reserving gives the container a buffer while its size stays 0, so its own data pointer would
    // normally not be null here. The export has to go by the size to answer null.
    result->data.reserve(16);
    EXPECT_EQ(quorvelin_python_result_data(result.get()), nullptr);
    EXPECT_EQ(quorvelin_python_result_data_length(result.get()), 0u);
}

// The client is null in every row, so the message shows which check came first: a row that reports
// the key or the value proves that check runs ahead of the client's. It also means that no row
// gets as far as a request.
TEST(PythonExports, ArgumentsAreCheckedKeyFirstThenValueThenClient) {
    const std::uint8_t key[] = {0x61, 'k'};
    const std::uint8_t value[] = {0x01};
    const std::string null_client = "client pointer must not be null";
    const std::string null_key = "key pointer must not be null for a non-empty buffer";
    const std::string null_value = "value pointer must not be null for a non-empty buffer";
    // Result can be moved but not copied, so the rows sit in a plain array that is built in place.
    // A std::vector filled from a braced list would have to copy them.
    struct Case {
        Result result;
        std::string text;
    };
    const Case cases[] = {
        {Result(quorvelin_python_get(nullptr, key, 2)), null_client},
        {Result(quorvelin_python_set(nullptr, key, 2, value, 1)), null_client},
        {Result(quorvelin_python_delete(nullptr, key, 2)), null_client},
        // Empty buffers are no argument failure, whatever their pointers.
        {Result(quorvelin_python_get(nullptr, nullptr, 0)), null_client},
        {Result(quorvelin_python_set(nullptr, nullptr, 0, nullptr, 0)), null_client},
        {Result(quorvelin_python_delete(nullptr, nullptr, 0)), null_client},
        // A NULL key with a length wins over the NULL client, and the value waits for the key.
        {Result(quorvelin_python_get(nullptr, nullptr, 2)), null_key},
        {Result(quorvelin_python_set(nullptr, nullptr, 2, nullptr, 1)), null_key},
        {Result(quorvelin_python_delete(nullptr, nullptr, 2)), null_key},
        {Result(quorvelin_python_set(nullptr, key, 2, nullptr, 1)), null_value},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvelin_python_result_kind(c.result.get()), QUORVELIN_RESULT_KIND_ERROR);
        EXPECT_EQ(data_text(c.result.get()), c.text);
    }
}

// A client record without its runtime breaks an invariant the lock's holder checks: the
// internal fault that follows stays inside the lock and poisons it.
TEST(PythonClientLock, AFaultWhileHeldPoisonsTheLockForThatCallAndEveryLaterOne) {
    // The handle frees this record through quorvelin_python_client_free when the test ends, so
    // that export must also cope with a client that has no runtime and a poisoned lock.
    Client client(new PythonClient());
    const std::uint8_t key[] = {0x61, 'k'};
    const std::uint8_t value[] = {0x02};
    // The key and value are valid, so all three calls get past the argument checks and reach the
    // lock. A braced list is evaluated from left to right: the get meets the missing runtime and
    // poisons the lock, then the set and the delete find it poisoned already.
    const Result results[] = {
        Result(quorvelin_python_get(client.get(), key, sizeof key)),
        Result(quorvelin_python_set(client.get(), key, sizeof key, value, sizeof value)),
        Result(quorvelin_python_delete(client.get(), key, sizeof key)),
    };
    EXPECT_TRUE(client->poison.poisoned());
    // The call that hit the fault reports the same kind and text as the ones after it, so a caller
    // handles a single message.
    for (const Result& result : results) {
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_ERROR);
        EXPECT_EQ(data_text(result.get()), "native client mutex is poisoned");
    }
    // The poisoned lock was released on every way out: it can be taken again.
    ASSERT_TRUE(client->lock.try_lock());
    // try_lock has taken the lock, and the client is freed at the end of the test; a mutex must
    // not be destroyed while it is held.
    client->lock.unlock();
}

// Counterpart of the test above with the same kind of record, also without a runtime. The body
// here never touches the runtime and returns normally, which shows that a fault sets the poison
// and not the state of the record or the mere use of the lock.
TEST(PythonClientLock, ABodyThatReturnsLeavesTheLockUnpoisoned) {
    Client client(new PythonClient());
    // with_client_lock passes the body's record through to its caller, so the kind set inside the
    // lambda can be checked outside the lock.
    PythonResultPtr ran =
        with_client_lock(*client, [] { return python_result(QUORVELIN_RESULT_KIND_DONE); });
    EXPECT_EQ(ran->kind, QUORVELIN_RESULT_KIND_DONE);
    EXPECT_FALSE(client->poison.poisoned());
}

}  // namespace
}  // namespace quorvelin::scripting::test
