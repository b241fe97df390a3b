#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/testserver/request.hpp"

namespace quorvelin::testserver {

enum class Transport : std::uint8_t { Tcp, Quic };

// Bytes of each received frame that an event keeps.
inline constexpr std::size_t RAW_KEPT_BYTES = 64 * 1024;

enum class EventKind : std::uint8_t {
    ConnectionAccepted,
    Request,           // a request frame as received: raw bytes, opcode, request ID
    MalformedRequest,  // bytes that could not be read as a request; `reason` says why
    StreamReset,       // the peer reset its sending part of a stream (`code`)
    StopSending,       // the peer asked the server to stop sending on a stream (`code`)
    StreamCut,         // QUIC: the server reset or dropped a stream as scripted (`code`)
    ConnectionClosed,  // `code` and `reason`; `by_peer` when the client closed it
};

struct Event {
    std::chrono::steady_clock::time_point time;
    EventKind kind;
    Transport transport;
    std::uint64_t connection;
    std::optional<std::uint64_t> stream_id;  // QUIC only
    // Request events.
    std::uint64_t request_number = 0;  // server-wide ordinal of the frame, from 1
    std::optional<Opcode> opcode;
    std::optional<std::uint64_t> request_id;
    // The frame as received, cut to its first RAW_KEPT_BYTES: a long run of large requests
    // (a benchmark's) keeps the log small. `size` and `digest` always cover the whole frame.
    Bytes raw;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    // Resets, stop-sending and closes.
    std::uint64_t code = 0;
    std::string reason;
    bool by_peer = false;
    bool transport_error = false;  // QUIC: `code` is a transport error, not an application one
};

// Fills an event's raw, size and digest from the bytes of a frame.
void record_frame(Event& event, std::span<const std::uint8_t> frame);

// Everything the server observed, in order. Thread-safe.
class EventLog {
  public:
    void record(Event event);
    std::vector<Event> snapshot() const;
    std::vector<Event> of_kind(EventKind kind) const;

    // Waits until some event satisfies `predicate`; returns it, or nothing on timeout.
    std::optional<Event> wait_for(const std::function<bool(const Event&)>& predicate,
                                  std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Never moved as it grows: a long benchmark run logs millions of requests.
    std::deque<Event> events_;
};

}  // namespace quorvelin::testserver
