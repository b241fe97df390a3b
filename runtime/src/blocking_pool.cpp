/*
 * Runs jobs in submission order on threads that are started on demand, up to a fixed limit.
 * submit() and the workers share the queue, the idle count and the stop flag under one mutex.
 * Stopping lets running jobs finish and discards queued ones.
 */
#include "quorvelin/runtime/blocking_pool.hpp"

#include <utility>

namespace quorvelin::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
    stop();
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_)
        return false;
    if (idle_ == 0 && threads_.size() < max_threads_) {
        auto thread = NamedThread::start(thread_name_, [this] { worker_loop(); });
        if (thread) {
            threads_.push_back(std::move(*thread));
        } else if (threads_.empty()) {
            // Without a single worker the job would sit unrun; if others exist, a failed start is
            // tolerated and they take it.
            return false;
        }
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_available_.notify_one();
    return true;
}

void BlockingPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_available_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_)
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys the captures while the mutex is free, so a destructor among them may call
        // submit() without deadlock.
        job = nullptr;
        lock.lock();
    }
}

void BlockingPool::stop() noexcept {
    std::vector<NamedThread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Joined outside the mutex, because workers need it to wake and leave.
        threads.swap(threads_);
        dropped.swap(jobs_);
    }
    work_available_.notify_all();
    for (auto& thread : threads)
        thread.join();
    // Dropped jobs release what they captured (their waiters see the call end unrun).
}

}  // namespace quorvelin::runtime
