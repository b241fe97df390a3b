#pragma once

// The ways a server ends a connection right after a whole reply, shared by the tests of
// every client interface: on TLS over TCP without close_notify, after it, or with a
// reset; on QUIC by a CONNECTION_CLOSE with code 0, its one way. With a pause the client
// meets the end while it sits idle; without one the end races the next request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "quorvelin/testserver/fault.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core::e2e {

struct IdleEnd {
    std::string_view name;
    testserver::Cut tcp;
    std::optional<testserver::Cut> quic;  // nothing where QUIC has no such end
    std::chrono::milliseconds pause;
};

inline constexpr IdleEnd IDLE_ENDS[] = {
    {"bare end", testserver::Cut::DropAfterReply, testserver::Cut::CloseAfterReply,
     std::chrono::milliseconds(100)},
    {"close_notify, then the end", testserver::Cut::CloseAfterReply, std::nullopt,
     std::chrono::milliseconds(100)},
    {"reset", testserver::Cut::ResetAfterReply, std::nullopt, std::chrono::milliseconds(100)},
    {"bare end racing the request", testserver::Cut::DropAfterReply,
     testserver::Cut::DropAfterReply, std::chrono::milliseconds(0)},
};

// A PING fault: its reply goes out whole, then the connection ends with `cut`.
inline testserver::RequestFault end_after_ping(testserver::Cut cut) {
    return {.match = {.opcode = testserver::Opcode::Ping}, .cut = cut};
}

// The connections the server has ended or seen end so far.
inline std::size_t connections_ended(testserver::TestServer& server) {
    return server.log().of_kind(testserver::EventKind::ConnectionClosed).size();
}

// Once the server has logged more ended connections than `before` (5 s at most), the
// end's pause, in which nothing drives the client unless it drives itself.
inline bool await_end(testserver::TestServer& server, std::size_t before, const IdleEnd& end) {
    if (end.pause == std::chrono::milliseconds(0)) {
        return true;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connections_ended(server) <= before) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(end.pause);
    return true;
}

// Request frames of `opcode` the server read so far.
inline std::size_t requests_seen(testserver::TestServer& server, testserver::Opcode opcode) {
    std::size_t count = 0;
    for (const auto& event : server.log().of_kind(testserver::EventKind::Request)) {
        count += event.opcode == opcode ? 1 : 0;
    }
    return count;
}

}  // namespace quorvelin::core::e2e
