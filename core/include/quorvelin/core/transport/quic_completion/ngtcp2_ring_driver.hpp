#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvelin/core/transport/ngtcp2/ngtcp2_driver.hpp"
#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The completion runtime's network for a connection on ngtcp2: the ring receives and
// sends the datagrams through a pump's queues (see DatagramPump), with no BIO pair.
class Ngtcp2RingDriver final : public Ngtcp2Driver {
  public:
    // A UDP socket bound to the unspecified address of `peer`'s family, port 0, with its
    // pump running on `runtime`. Failures are the socket's text.
    static std::expected<std::unique_ptr<Ngtcp2RingDriver>, std::string> bind_for(
        runtime::CompletionRuntime& runtime, const runtime::SocketAddress& peer);

    std::expected<runtime::SocketAddress, std::error_code> local_address() const override {
        return pump_.local_address();
    }
    std::size_t receive() override;
    std::span<const std::uint8_t> received(std::size_t index) const override;
    std::optional<std::span<std::uint8_t>> send_buffer() override;
    void commit_send(std::size_t length) override { pump_.commit_outgoing(length); }
    // The pump sends what is queued even once the driver is gone.
    bool flush() override {
        pump_.flush_outgoing();
        return true;
    }

    runtime::Task<void> wait_for_network(runtime::Instant until) override {
        return pump_.wait_for_network(until);
    }
    void wake() override { pump_.wake(); }
    std::optional<std::error_code> network_failure() const override { return pump_.failure(); }
    bool input_may_wait() override { return pump_.inbound_waiting(); }
    bool input_needs_turn() const override { return pump_.completions_waiting(); }
    bool input_taken() override { return std::exchange(taken_, false); }

    const DatagramPump& pump() const noexcept { return pump_; }

  private:
    explicit Ngtcp2RingDriver(DatagramPump pump) noexcept : pump_(std::move(pump)) {}

    DatagramPump pump_;
    std::vector<std::vector<std::byte>> batch_;  // what the last receive took
    bool taken_ = false;  // a receive took datagrams since input_taken last asked
};

}  // namespace quorvelin::core
