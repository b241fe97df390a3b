#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "quorvelin/runtime/bounded_channel.hpp"

namespace quorvelin::runtime {

namespace detail {
template <class T>
struct JobQueueShared {
    explicit JobQueueShared(std::uint64_t capacity) noexcept : channel(capacity) {}
    BoundedChannel<T> channel;
    std::atomic<std::uint64_t> senders{1};
};
}  // namespace detail

template <class T>
class JobReceiver;

// Jobs taken from the queue at once, kept by the receiver; its ring is reused batch to batch.
template <class T>
using JobBatch = detail::RingQueue<T>;

// The sending end of a job queue: copied freely, used from any thread. When the last
// copy goes, the receiver sees the queue closed after it has taken what is queued.
template <class T>
class JobSender {
  public:
    JobSender(const JobSender& other) noexcept : shared_(other.shared_) {
        if (shared_)
            shared_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    JobSender(JobSender&& other) noexcept = default;
    JobSender& operator=(JobSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~JobSender() { reset(); }

    // Waits (blocking the calling thread) for room until the deadline. The job is moved
    // once, into the queue; on failure it comes back in the error.
    std::expected<void, SendTimeoutError<T>> send_until(T&& job, Instant deadline) {
        return shared_->channel.push_until(std::move(job), deadline);
    }
    std::expected<void, TrySendError<T>> try_send(T&& job) {
        return shared_->channel.try_push(std::move(job));
    }
    // A look only: another sender may take the room before this one sends.
    bool full() const { return shared_->channel.size() >= shared_->channel.capacity(); }

    void reset() noexcept {
        if (shared_ && shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            shared_->channel.close_senders();
        }
        shared_.reset();
    }

  private:
    template <class U>
    friend std::pair<JobSender<U>, JobReceiver<U>> make_job_queue(std::uint64_t capacity);
    explicit JobSender(std::shared_ptr<detail::JobQueueShared<T>> shared) noexcept
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::JobQueueShared<T>> shared_;
};

// The receiving end: one owner, receiving on its runtime. Dropping it makes every
// send fail with "sending on a disconnected channel" and drops the queued jobs unrun.
template <class T>
class JobReceiver {
  public:
    JobReceiver(JobReceiver&& other) noexcept = default;
    JobReceiver& operator=(JobReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;
    ~JobReceiver() { reset(); }

    // Completes with the next job, or ReceiveError once every sender is gone and the
    // queue is empty.
    auto receive() noexcept { return shared_->channel.pop(); }
    // The same into `into` (empty, and outliving the await): true with the job there.
    auto receive_into(std::optional<T>& into) noexcept { return shared_->channel.pop_into(into); }
    std::expected<T, TryReceiveError> try_receive() { return shared_->channel.try_pop(); }
    // The jobs queued now, taken under one lock into `into` (empty) for as long as `accept`
    // takes them; the first refused stays queued for receive().
    template <class Accept>
    std::size_t take_queued_while(JobBatch<T>& into, Accept&& accept) {
        return shared_->channel.take_front_while(into, std::forward<Accept>(accept));
    }

    void reset() noexcept {
        if (shared_)
            std::exchange(shared_, nullptr)->channel.close_receivers();
    }

  private:
    template <class U>
    friend std::pair<JobSender<U>, JobReceiver<U>> make_job_queue(std::uint64_t capacity);
    explicit JobReceiver(std::shared_ptr<detail::JobQueueShared<T>> shared) noexcept
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::JobQueueShared<T>> shared_;
};

// A bounded job queue between caller threads and a worker's runtime.
template <class T>
std::pair<JobSender<T>, JobReceiver<T>> make_job_queue(std::uint64_t capacity) {
    auto shared = std::make_shared<detail::JobQueueShared<T>>(capacity);
    return {JobSender<T>(shared), JobReceiver<T>(shared)};
}

}  // namespace quorvelin::runtime
