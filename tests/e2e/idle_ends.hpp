#pragma once

// The ways a server ends a connection right after a whole reply, shared by the tests of
// every client interface: on TLS over TCP without close_notify, after it, or with a
// reset; on QUIC by a CONNECTION_CLOSE with code 0, its one way. With a pause the client
// meets the end while it sits idle; without one the end races the next request.

#include <algorithm>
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

// Ends that come a while after a whole reply, when the client has taken the reply and sits
// idle: the server closes the connection (on QUIC a CONNECTION_CLOSE with code 0), or
// drops or resets the reply's stream and keeps the connection (on TLS over TCP, which has
// no streams, a reset). After `pause` the next request must go out once and be answered.
struct LateEnd {
    std::string_view name;
    testserver::Cut cut;
    std::chrono::milliseconds delay;  // from the reply to its end
    std::chrono::milliseconds pause;  // from the end to the next request
};

inline constexpr LateEnd LATE_ENDS[] = {
    {"close 2 ms after the reply, request 15 ms later", testserver::Cut::CloseAfterReply,
     std::chrono::milliseconds(2), std::chrono::milliseconds(15)},
    {"close 2 ms after the reply, request 300 ms later", testserver::Cut::CloseAfterReply,
     std::chrono::milliseconds(2), std::chrono::milliseconds(300)},
    // The reply's stream is cut only once the client surely has the reply: a reset may
    // take with it stream data the client has not read yet.
    {"stream dropped after the reply", testserver::Cut::StopAfterReply,
     std::chrono::milliseconds(10), std::chrono::milliseconds(15)},
    {"stream reset after the reply", testserver::Cut::ResetAfterReply,
     std::chrono::milliseconds(10), std::chrono::milliseconds(15)},
};

// A fault for the next request of `opcode`: its reply goes out whole, then `end` follows.
inline testserver::RequestFault late_end_after(testserver::Opcode opcode, const LateEnd& end) {
    return {.match = {.opcode = opcode}, .delay_before_cut = end.delay, .cut = end.cut};
}

// Request frames the server has read so far.
inline std::size_t requests_read(testserver::TestServer& server) {
    return server.log().of_kind(testserver::EventKind::Request).size();
}

// The first request of `opcode` the server read after its first `read` ones: the one that
// met a fault added before then (the client may have sent it again elsewhere since, when
// the end took its reply with it).
inline testserver::Event request_after(testserver::TestServer& server, std::size_t read,
                                       testserver::Opcode opcode) {
    const auto requests = server.log().of_kind(testserver::EventKind::Request);
    const auto found = std::ranges::find_if(
        requests.begin() + static_cast<std::ptrdiff_t>(std::min(read, requests.size())),
        requests.end(), [opcode](const auto& event) { return event.opcode == opcode; });
    return found != requests.end() ? *found : testserver::Event{};
}

// Once the server has ended what carried `request` (its connection, or on QUIC its stream;
// 5 s at most), `pause`, in which nothing drives the client unless it drives itself. Only
// that end counts: the server logs an earlier client's close whenever it gets to it, which
// may be just after this request was answered.
inline bool await_end_of(testserver::TestServer& server, const testserver::Event& request,
                         std::chrono::milliseconds pause) {
    const auto ended = server.log().wait_for(
        [&request](const testserver::Event& event) {
            return event.connection == request.connection &&
                   (event.kind == testserver::EventKind::ConnectionClosed ||
                    (event.kind == testserver::EventKind::StreamCut &&
                     event.stream_id == request.stream_id));
        },
        std::chrono::seconds(5));
    if (!ended) {
        return false;
    }
    std::this_thread::sleep_for(pause);
    return true;
}

// Once the server has ended what carried the first request of `opcode` after its first
// `read`, the end's pause.
inline bool await_late_end(testserver::TestServer& server, std::size_t read,
                           testserver::Opcode opcode, const LateEnd& end) {
    return await_end_of(server, request_after(server, read, opcode), end.pause);
}

// A PING fault: its reply goes out whole, then the connection ends with `cut`.
inline testserver::RequestFault end_after_ping(testserver::Cut cut) {
    return {.match = {.opcode = testserver::Opcode::Ping}, .cut = cut};
}

// Once the server has ended the connection that carried the first request of `opcode` after
// its first `read`, the end's pause (none for an end that races the request).
inline bool await_end(testserver::TestServer& server, std::size_t read, testserver::Opcode opcode,
                      const IdleEnd& end) {
    if (end.pause == std::chrono::milliseconds(0)) {
        return true;
    }
    return await_end_of(server, request_after(server, read, opcode), end.pause);
}

// The idle table: a test server that ends connections idle for IDLE_TIMEOUT (on QUIC through
// its max_idle_timeout transport parameter, silently; on TLS over TCP with close_notify and a
// FIN), and pauses before a write. Whatever the pause, the write is definite and prompt:
// DEFINITE_WITHIN is far below a request timeout or the idle timeout itself, which is what
// a write on a dropped connection costs.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds DEFINITE_WITHIN{250};

struct IdlePause {
    std::string_view name;
    std::chrono::milliseconds pause;
};

inline constexpr IdlePause IDLE_PAUSES[] = {
    {"shorter than the idle timeout", std::chrono::milliseconds(150)},
    {"just past it", std::chrono::milliseconds(650)},
    {"well past it", std::chrono::milliseconds(1500)},
};

// Request frames of `opcode` the server read so far.
inline std::size_t requests_seen(testserver::TestServer& server, testserver::Opcode opcode) {
    std::size_t count = 0;
    for (const auto& event : server.log().of_kind(testserver::EventKind::Request)) {
        count += event.opcode == opcode ? 1 : 0;
    }
    return count;
}

}  // namespace quorvelin::core::e2e
