#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/testserver/fault.hpp"
#include "quorvelin/testserver/response.hpp"
#include "quorvelin/testserver/shared_bytes.hpp"

namespace quorvelin::testserver {

struct ReplyStep {
    enum class Kind : std::uint8_t { Write, Pause, Close, Reset, Finish, Drop, Hangup, Stop };
    Kind kind;
    Bytes bytes;                         // Write: written first
    std::chrono::microseconds pause{0};  // Pause
    std::uint64_t code = 0;              // Close, Reset, Drop, Hangup, Stop: the QUIC error code
    SharedBytes shared{};                // Write: written after `bytes`, straight from its buffer

    std::size_t write_size() const { return bytes.size() + shared.size(); }
    // The written bytes from `offset` up to the end of the piece that holds it.
    std::span<const std::uint8_t> from(std::size_t offset) const;

    // Equal steps write equal bytes, however they are held.
    bool operator==(const ReplyStep& other) const;
};

// The steps that answer one request: writes, pauses and an optional ending.
using ReplyPlan = std::vector<ReplyStep>;

// The plan for `reply` to the request with `request_id`, shaped by `fault` if any.
ReplyPlan build_reply_plan(std::uint64_t request_id, const Reply& reply, const RequestFault* fault);

// Runs a plan without blocking: writes as much as the transport takes, waits out
// pauses by telling the caller when to come back.
class PlanRunner {
  public:
    using Clock = std::chrono::steady_clock;
    // Writes bytes; returns how many were taken (0: try again when writable) or
    // nothing when the transport failed.
    using Writer = std::function<std::optional<std::size_t>(std::span<const std::uint8_t>)>;

    enum class State : std::uint8_t {
        Idle,
        Paused,
        Blocked,
        Close,
        Reset,
        Finish,
        Drop,
        Hangup,
        Stop,
        Failed
    };

    void start(ReplyPlan plan);
    bool idle() const { return next_ >= plan_.size(); }

    // Advances as far as possible. Close, Reset, Finish, Drop, Hangup and Stop are left to the
    // caller to carry out.
    State advance(const Writer& write, Clock::time_point now);
    Clock::time_point resume_at() const { return resume_at_; }
    // The code of the Close, Reset, Drop, Hangup or Stop step that `advance` last returned.
    std::uint64_t ending_code() const { return ending_code_; }

  private:
    ReplyPlan plan_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;  // of the current Write step
    std::optional<Clock::time_point> pause_until_;
    Clock::time_point resume_at_{};
    std::uint64_t ending_code_ = 0;
};

}  // namespace quorvelin::testserver
