// Requests that wait before they take their request ID (for the implicit namespace open, for
// a connect) and requests that begin just as that wait ends: every frame is still handed
// over in the order the requests began, as a pipelined connection sends them.
#include <gtest/gtest.h>

#include <cstddef>
#include <format>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/fake_transport.hpp"
#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using testing::Bytes;
using testing::FakeWorld;
using testing::LaneScript;
using testing::response_bytes;

constexpr std::size_t kCount = 12;
constexpr NamespaceId kNamespace = 7;

std::string key_of(std::size_t index) {
    return std::format("r{:02}", index);
}

std::string listed(std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += std::format("{}{}", text.empty() ? "" : " ", index);
    return text;
}

// The requests whose frames were handed to lanes, in that order.
std::string sent_order(const FakeWorld& world) {
    std::string text;
    for (const Bytes& frame : world.sent) {
        const std::string raw(frame.begin(), frame.end());
        for (std::size_t index = 0; index < kCount; ++index) {
            if (raw.find(key_of(index)) != std::string::npos)
                text += std::format("{}{}", text.empty() ? "" : " ", index);
        }
    }
    return text;
}

// An item request as every one begins: the namespace resolved, then the GET in it.
runtime::Task<void> get_after_resolving(std::shared_ptr<ClientCore> core, std::size_t index,
                                        std::size_t& ended) {
    const std::string key = key_of(index);
    auto selected = co_await resolve_selected_namespace(core);
    if (selected) {
        const Bytes bytes(key.begin(), key.end());
        (void)co_await get(core, *selected, item_id_from_bytes(bytes).value());
    }
    ++ended;
}

// Begins `first` requests and lets them reach the wait, ends the wait (`held`), and begins
// the rest at once: these start before those that waited have resumed.
runtime::Task<bool> batch_around_the_wait(std::shared_ptr<ClientCore> core, runtime::Notify& held,
                                          std::size_t first) {
    runtime::Scheduler& scheduler = runtime::current_scheduler();
    std::size_t ended = 0;
    for (std::size_t index = 0; index < first; ++index)
        scheduler.spawn(get_after_resolving(core, index, ended));
    for (int turn = 0; turn < 10; ++turn)
        co_await runtime::yield_now();
    held.notify_one();
    for (std::size_t index = first; index < kCount; ++index)
        scheduler.spawn(get_after_resolving(core, index, ended));
    // Nothing waits for I/O or a timer from here on: turns are enough.
    for (int turn = 0; turn < 10'000 && ended < kCount; ++turn)
        co_await runtime::yield_now();
    co_return ended == kCount;
}

LaneScript answer(protocol::ResponseStatus status, std::uint64_t id, Bytes payload = {}) {
    return LaneScript{.response =
                          response_bytes(protocol::response_status_byte(status), id, payload)};
}

struct Wait {
    std::string_view name;
    NamespaceId preselected;
    // Sets up the wait that `held` ends; answers the GETs from request ID `first_get` on.
    std::function<void(FakeWorld&, ClientCore&, runtime::Notify& held)> arrange;
    std::uint64_t first_get;
};

const Wait kWaits[] = {
    {.name = "implicit namespace open",
     .preselected = 0,
     .arrange =
         [](FakeWorld& world, ClientCore&, runtime::Notify& held) {
             LaneScript open = answer(protocol::ResponseStatus::Created, 0,
                                      encode_namespace_descriptor({kNamespace, 1, {}}).value());
             open.held_until = &held;
             world.scripts.push_back(std::move(open));
         },
     .first_get = 1},
    {.name = "connect replacing a failed connection",
     .preselected = kNamespace,
     .arrange =
         [](FakeWorld& world, ClientCore& core, runtime::Notify& held) {
             world.opens_held_until = &held;
             mark_connection_failed(core, *current_connection(core).value());
         },
     .first_get = 0},
};

TEST(RequestOrder, FramesLeaveInTheOrderRequestsBeganAroundAWaitBeforeTheirId) {
    for (const Wait& wait : kWaits) {
        // How many begin before the wait ends: the first starts it, the others join it.
        for (const std::size_t first : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
            SCOPED_TRACE(std::format("{}, {} begun before it ends", wait.name, first));
            FakeWorld world;
            auto core =
                testing::fake_core(world, ClientCoreSettings{.namespace_id = wait.preselected});
            runtime::Notify held;
            wait.arrange(world, *core, held);
            for (std::uint64_t id = wait.first_get; id < wait.first_get + kCount; ++id)
                world.scripts.push_back(answer(protocol::ResponseStatus::NotFound, id));
            auto rt = runtime::ReadinessRuntime::create();
            ASSERT_TRUE(rt);
            EXPECT_TRUE((*rt)->block_on(batch_around_the_wait(core, held, first)));
            EXPECT_EQ(sent_order(world), listed(kCount));
            EXPECT_TRUE(world.scripts.empty());
            EXPECT_EQ(selected_namespace(*core), kNamespace);
            EXPECT_EQ(core->status().state(), ConnectionState::Connected);
        }
    }
}

}  // namespace
}  // namespace quorvelin::core
