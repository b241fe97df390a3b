#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "quorvelin/testserver/event_log.hpp"
#include "quorvelin/testserver/fault.hpp"
#include "quorvelin/testserver/reply_plan.hpp"
#include "quorvelin/testserver/store.hpp"

namespace quorvelin::testserver {

// Where a request came from.
struct Origin {
    Transport transport;
    std::uint64_t connection;
    std::optional<std::uint64_t> stream_id;
};

struct HandledRequest {
    ReplyPlan plan;
    bool stop_reading = false;
    bool malformed = false;    // nothing after it on the same stream can be read
    std::size_t consumed = 0;  // bytes of input the request took (all of it when malformed)
};

// The transport-independent half of the server: state, faults, log, and the
// turn from request bytes into a reply plan. Thread-safe.
class ServerCore {
  public:
    explicit ServerCore(StoreOptions options,
                        std::chrono::microseconds reply_delay = std::chrono::microseconds(0))
        : store_(std::move(options)), reply_delay_(reply_delay) {}

    Store& store() { return store_; }
    FaultScript& faults() { return faults_; }
    EventLog& log() { return log_; }

    // Numbers a new connection and logs it.
    std::uint64_t accept_connection(Transport transport);

    // Takes the next complete request frame off the front of `input`, if there is
    // one, and decides the answer.
    std::optional<HandledRequest> handle_next(Bytes& input, const Origin& origin);
    // The same over bytes the caller consumes itself, `consumed` of them: a batch of
    // requests is then not moved up once per request.
    std::optional<HandledRequest> handle_next(std::span<const std::uint8_t> input,
                                              const Origin& origin);

    // Until `until`, the listeners neither read, acknowledge nor answer anything, as a
    // server whose process froze; then they carry on with what queued up meanwhile.
    void stall_until(std::chrono::steady_clock::time_point until) {
        stalled_until_.store(until.time_since_epoch().count());
    }
    // The end of a stall under way; nothing when none is.
    std::optional<std::chrono::steady_clock::time_point> stall_end() const {
        const std::chrono::steady_clock::time_point until{
            std::chrono::steady_clock::duration(stalled_until_.load())};
        if (until <= std::chrono::steady_clock::now())
            return std::nullopt;
        return until;
    }

    void log_close(const Origin& origin, std::uint64_t code, std::string reason, bool by_peer,
                   bool transport_error = false);
    void log_stream_signal(const Origin& origin, EventKind kind, std::uint64_t code);

  private:
    Store store_;
    std::chrono::microseconds reply_delay_;
    FaultScript faults_;
    EventLog log_;
    std::atomic<std::uint64_t> next_connection_{1};
    std::atomic<std::uint64_t> next_request_{1};
    std::atomic<std::chrono::steady_clock::rep> stalled_until_{0};
};

}  // namespace quorvelin::testserver
