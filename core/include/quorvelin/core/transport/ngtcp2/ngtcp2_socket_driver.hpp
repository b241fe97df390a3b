#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "quorvelin/core/transport/ngtcp2/ngtcp2_driver.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The readiness runtime's network for a connection on ngtcp2: a connected UDP socket the
// engine reads and writes in batches (recvmmsg, sendmmsg), and the wait for its readiness,
// the engine's timer and its wakes.
class Ngtcp2SocketDriver final : public Ngtcp2Driver {
  public:
    // A non-blocking UDP socket bound to the unspecified address of `peer`'s family,
    // port 0, connected to `peer` and registered with `runtime`.
    static std::expected<std::unique_ptr<Ngtcp2SocketDriver>, std::error_code> bind_for(
        runtime::ReadinessRuntime& runtime, const runtime::SocketAddress& peer);

    Ngtcp2SocketDriver(const Ngtcp2SocketDriver&) = delete;
    Ngtcp2SocketDriver& operator=(const Ngtcp2SocketDriver&) = delete;
    ~Ngtcp2SocketDriver() override;

    std::expected<runtime::SocketAddress, std::error_code> local_address() const override;

    // One recvmmsg per call.
    std::size_t receive() override;
    std::span<const std::uint8_t> received(std::size_t index) const override;

    // Nothing while kBatch wait for the socket.
    std::optional<std::span<std::uint8_t>> send_buffer() override;
    void commit_send(std::size_t length) override;
    // sendmmsg until the socket is full. Whether all of it went.
    bool flush() override;

    runtime::Task<void> wait_for_network(runtime::Instant until) override;
    void wake() override;
    std::optional<std::error_code> network_failure() const override { return failure_; }
    // False once a receive found the socket empty and the runtime has looked at it since
    // without an event; otherwise one look at the socket without taking anything.
    bool input_may_wait() override;
    bool input_taken() override { return std::exchange(taken_, false); }

  private:
    class NetworkWait;

    explicit Ngtcp2SocketDriver(runtime::readiness::RegisteredFd socket);
    void note_error(int error);

    runtime::readiness::RegisteredFd socket_;
    std::vector<std::uint8_t> receive_space_;
    std::array<std::size_t, kBatch> received_lengths_{};
    std::vector<std::uint8_t> send_space_;
    std::array<std::size_t, kBatch> send_lengths_{};
    std::size_t queued_ = 0;  // datagrams in send_space_, in order from the first slot
    bool woken_ = false;      // a wake while no wait was suspended, kept for the next one
    runtime::ReadyNode* waiting_ = nullptr;  // the suspended wait's wake node
    runtime::Scheduler* waiting_on_ = nullptr;
    // The registration is edge-triggered: a new edge comes only once a receive has found
    // the socket empty.
    bool drained_ = false;
    // The runtime's count of looks when a receive last found the socket empty; nothing
    // since an edge or a look found datagrams.
    std::optional<std::uint64_t> emptied_at_;
    bool taken_ = false;  // a receive took datagrams since input_taken last asked
    std::optional<std::error_code> failure_;
};

}  // namespace quorvelin::core
