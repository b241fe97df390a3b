#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvelin/core/transport/ngtcp2/ngtcp2_driver.hpp"
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// A QuicEngine on ngtcp2 over a TlsClientConnection, on either runtime's Ngtcp2Driver.
// What a task writes is copied into its stream's queue and kept there until the server
// acknowledges it (at most kSendQueueLimit per stream); what arrives waits in the
// stream's inbox, which the stream's flow-control window bounds, until it is read.
class Ngtcp2Engine final : public QuicEngine, private quic_crypto::ConnectionEvents {
  public:
    // Unacknowledged bytes a stream may hold before write_all waits.
    static constexpr std::uint64_t kSendQueueLimit = 1U << 20;

    // `context` is a client context of TlsTransport::QuicTlsCallbacks.
    static std::expected<std::shared_ptr<Ngtcp2Engine>, std::string> create(
        SSL_CTX& context, std::string_view server_name, std::unique_ptr<Ngtcp2Driver> driver,
        const runtime::SocketAddress& peer);

    ~Ngtcp2Engine() override;

    runtime::Task<std::expected<void, std::string>> handshake() override;
    std::vector<std::uint8_t> negotiated_alpn() const override;
    void start(runtime::Scheduler& scheduler) override;
    bool running() const noexcept override { return running_; }
    std::uint64_t rounds() const noexcept override { return rounds_; }
    void on_quiet(std::function<void()> hook) override { quiet_hook_ = std::move(hook); }
    runtime::Task<std::expected<QuicStream, std::string>> open_stream() override;
    void close() override;
    std::optional<QuicCloseInfo> close_info() const override;
    ConnectionLiveness liveness() override;
    const QuicDriver& driver() const noexcept override { return *driver_; }
    bool silent_since(runtime::Instant since) override;
    void abandon_handshake(runtime::Scheduler& scheduler) override;

  private:
    friend class Ngtcp2Stream;

    struct StreamState {
        std::int64_t id = -1;
        // Written bytes from the first unacknowledged one on, in the chunks write_all made;
        // ngtcp2 points into them until they are acknowledged.
        std::deque<std::vector<std::uint8_t>> queue;
        std::uint64_t queue_start = 0;  // stream offset of queue.front()[0]
        std::uint64_t written = 0;      // stream offset after the last byte queued
        std::uint64_t sent = 0;         // stream offset after the last byte ngtcp2 took
        std::uint64_t acked = 0;        // stream offset of the first unacknowledged byte
        bool queued_for_send = false;
        std::vector<std::uint8_t> inbox;
        std::size_t inbox_read = 0;
        bool finished_by_peer = false;
        std::optional<std::uint64_t> reset_by_peer;  // its code
        bool send_shut = false;  // the sending part ended (reset here, or stopped by the peer)
        std::optional<std::uint64_t> close_code;  // ngtcp2 forgot the stream
        bool closed = false;
        bool released = false;  // the stream's handle is gone

        std::size_t inbox_size() const noexcept { return inbox.size() - inbox_read; }
        std::uint64_t unsent() const noexcept { return written - sent; }
    };

    Ngtcp2Engine(std::unique_ptr<Ngtcp2Driver> driver) noexcept;
    std::shared_ptr<Ngtcp2Engine> self() {
        return std::static_pointer_cast<Ngtcp2Engine>(shared_from_this());
    }

    static runtime::Task<void> drive(std::shared_ptr<Ngtcp2Engine> self);
    // One round: take in the waiting datagrams, run the expired timers, send what is due,
    // wake the waiters when something may have changed for them. Whether the connection
    // has ended (or begun to).
    bool handle_events();
    void receive_datagrams(ngtcp2_tstamp now);
    // The packets it queued.
    std::size_t send_packets(ngtcp2_tstamp now);
    // The next stream with bytes to send, from `cursor` on in `pending`.
    StreamState* next_sending(std::vector<std::int64_t>& pending, std::size_t& cursor);
    bool ended() const;
    bool idle_timeout_passed(runtime::Instant now) const;
    void after_call(bool progressed);
    void after_read(bool consumed);
    void ask_round();
    runtime::Task<void> wait_for_progress();
    runtime::Instant next_event() const;
    void start_shut_down(runtime::Instant now);
    std::string failure_text(std::string_view what) const;
    void queue_for_send(StreamState& stream);
    void release_stream(StreamState& stream);

    // ConnectionEvents: called inside the connection's calls.
    void stream_opened_by_peer(std::int64_t stream_id) override;
    void stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) override;
    void stream_reset_by_peer(std::int64_t stream_id, std::uint64_t code) override;
    void stream_data_acked(std::int64_t stream_id, std::uint64_t length) override;
    void streams_allowed() override {}
    void handshake_confirmed() override {}

    StreamState* find(std::int64_t stream_id);

    // Declared before the connection: the connection goes first.
    std::unique_ptr<Ngtcp2Driver> driver_;
    std::unique_ptr<quic_crypto::TlsClientConnection> connection_;
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::vector<std::int64_t> sending_;        // streams with bytes to send, in turn
    std::vector<std::int64_t> sending_spare_;  // send_packets' lists, kept for their storage
    std::vector<std::int64_t> blocked_spare_;
    std::vector<std::int64_t> refused_;        // streams the server opened, to refuse
    runtime::Scheduler* scheduler_ = nullptr;  // the background task's, once started
    runtime::Notify progress_;
    runtime::Instant shut_down_at_ = runtime::Instant::max();
    runtime::Instant close_until_{};
    runtime::Instant timers_due_{};
    bool running_ = false;
    bool handshake_done_ = false;
    bool closing_ = false;
    bool shut_down_started_ = false;
    bool close_sent_ = false;  // our CONNECTION_CLOSE is out (or none was owed)
    std::optional<QuicCloseInfo> local_close_;
    bool round_asked_ = false;
    bool credit_owed_ = false;
    std::size_t waiting_ = 0;
    bool ended_ = false;  // a liveness look found the connection ended
    runtime::Instant heard_at_{};
    runtime::Instant driven_at_{};
    std::chrono::nanoseconds idle_limit_{};
    std::function<void()> quiet_hook_;
    runtime::Instant active_at_{};
    bool quiet_told_ = false;
    std::uint64_t rounds_ = 0;
    std::uint64_t changes_ = 0;
};

}  // namespace quorvelin::core
