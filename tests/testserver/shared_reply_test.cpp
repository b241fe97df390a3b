/*
 * Runs the reply path in memory: requests go into a Store, the resulting Get reply becomes a plan,
 * and a PlanRunner feeds that plan to a writer callback that collects the bytes. The writer also
 * counts the bytes whose address lies within the stored value. The item is replaced and deleted
 * after the plan is started but before the first write, and that order is what puts the buffer's
 * lifetime to the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorvelin/testserver/reply_plan.hpp"
#include "quorvelin/testserver/store.hpp"

namespace quorvelin::testserver {
namespace {

using B = Bytes;
using std::chrono::milliseconds;

// Opcodes start at 1 and follow the order of the variant's alternatives. Braced initialisation
// evaluates left to right, so index() is read before the body is moved.
Request as_request(RequestBody body) {
    return Request{static_cast<Opcode>(body.index() + 1), 1, std::move(body)};
}

// std::less_equal gives a total order even for pointers into unrelated buffers, where the built-in
// comparison is unspecified.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    const std::less_equal<const std::uint8_t*> at_most;
    return at_most(whole.data(), part.data()) &&
           at_most(part.data() + part.size(), whole.data() + whole.size());
}

// A large value goes out of the store's own buffer, whole even when the item is
// replaced and deleted while its reply is still being written.
TEST(SharedReply, ALargeValueIsWrittenFromTheStoredBuffer) {
    struct Case {
        const char* name;
        std::optional<RequestFault> fault;
    };
    const std::vector<Case> cases = {
        {"no fault", std::nullopt},
        {"status fault", RequestFault{.status = 0x00}},
        {"pause mid-body", RequestFault{.delay_mid_body = milliseconds(1)}},
    };
    B value(64 * 1024);
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<std::uint8_t>(i * 7);
    const B key{'k'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        store.execute(
            as_request(requests::NamespaceOpen{B{'n'}, true, WirePolicy{0x14, std::nullopt}}));
        const std::uint64_t ns = store.find_namespace(B{'n'})->id;
        store.execute(as_request(requests::Set{ns,
                                               key,
                                               value,
                                               SetCondition::Any,
                                               ExpirationMode::Inherit,
                                               EvictionMode::Inherit,
                                               {}}));
        // Taken before the Set and Delete below, so its address range still identifies the first
        // buffer.
        const auto stored = store.find_item(ns, key)->value;

        PlanRunner runner;
        runner.start(build_reply_plan(9, store.execute(as_request(requests::Get{ns, key})),
                                      c.fault ? &*c.fault : nullptr));
        store.execute(as_request(requests::Set{ns,
                                               key,
                                               B(16, 'x'),
                                               SetCondition::Any,
                                               ExpirationMode::Inherit,
                                               EvictionMode::Inherit,
                                               {}}));
        store.execute(as_request(requests::Delete{ns, key}));

        B sink;
        std::size_t from_store = 0;
        const PlanRunner::Writer writer =
            [&](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
            if (inside(bytes, std::span(stored.data(), stored.size())))
                from_store += bytes.size();
            sink.insert(sink.end(), bytes.begin(), bytes.end());
            return bytes.size();
        };
        auto now = PlanRunner::Clock::now();
        // Feeding resume_at() back as the current time passes a pause without sleeping.
        while (runner.advance(writer, now) == PlanRunner::State::Paused)
            now = runner.resume_at();
        // The status fault expects the same frame, because a found Get answers 0x00 anyway.
        EXPECT_EQ(sink, encode_response_frame(0x00, 9, value));
        EXPECT_EQ(from_store, value.size());
    }
}

}  // namespace
}  // namespace quorvelin::testserver
