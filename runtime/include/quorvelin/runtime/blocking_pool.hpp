#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::runtime {

// Threads for calls that block (name resolution, file reads), started on demand up
// to a limit and kept until the pool stops.
class BlockingPool {
  public:
    BlockingPool(std::size_t max_threads, std::string thread_name);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues a job. False when the pool is stopping or has no thread and cannot start
    // one; the job is then dropped unrun.
    bool submit(std::move_only_function<void()> job);

    // Drops the jobs not yet started, waits for the running ones and joins the threads.
    void stop() noexcept;

  private:
    void worker_loop();

    const std::size_t max_threads_;
    const std::string thread_name_;
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<NamedThread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvelin::runtime
