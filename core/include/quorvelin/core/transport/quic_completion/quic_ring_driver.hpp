#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The completion runtime's QUIC network: the ring receives and sends the datagrams, and
// a datagram BIO pair hands them to and from OpenSSL (see DatagramPump).
class QuicRingDriver final : public QuicNetworkDriver {
  public:
    // A UDP socket bound to the unspecified address of `peer`'s family, port 0, with its
    // pump running on `runtime`. Failures are the socket's or OpenSSL's text.
    static std::expected<std::unique_ptr<QuicRingDriver>, std::string> bind_for(
        runtime::CompletionRuntime& runtime, const runtime::SocketAddress& peer);

    std::expected<void, std::string> attach(SSL& connection) override;
    void flush_outgoing() override { pump_.flush_outgoing(); }
    runtime::Task<void> wait_for_network(runtime::Instant until) override {
        return pump_.wait_for_network(until);
    }
    void wake() override { pump_.wake(); }
    std::optional<std::error_code> network_failure() const override { return pump_.failure(); }
    bool input_may_wait() override;
    bool input_needs_turn() const override { return pump_.completions_waiting(); }
    bool input_taken() override;

    const DatagramPump& pump() const noexcept { return pump_; }

  private:
    explicit QuicRingDriver(DatagramPump pump) noexcept : pump_(std::move(pump)) {}

    DatagramPump pump_;
    // What input_taken saw after the last round: datagrams handed to OpenSSL so far, and
    // whether some still waited in the pair for it.
    std::uint64_t handed_ = 0;
    bool left_waiting_ = false;
};

}  // namespace quorvelin::core
