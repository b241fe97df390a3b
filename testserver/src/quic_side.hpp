#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "quorvelin/testserver/server.hpp"

namespace quorvelin::testserver {

// What the rest of the server sees of its QUIC listener, whichever stack runs it.
class QuicSide {
  public:
    virtual ~QuicSide() = default;
    virtual std::uint16_t port() const = 0;
    // CPU time the listener's thread has used so far.
    virtual std::chrono::nanoseconds thread_cpu() const = 0;
    virtual QuicConnectionCounts connections() const = 0;
    virtual std::optional<QuicDatagramCounts> datagrams() const { return std::nullopt; }
};

// CPU time `thread` has used so far; zero when it cannot be told.
std::chrono::nanoseconds thread_cpu_time(const std::thread& thread);

}  // namespace quorvelin::testserver
