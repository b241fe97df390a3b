/*
 * Stresses one runtime from other threads: producers send it jobs while releasers feed integers
 * into a second queue. The driving task, serve, spawns the consumers of those integers and one
 * process task for each job, whose doubled id travels back to the waiting producer. Shutdown
 * follows from closing: the job loop ends once the job senders are gone, and the consumers end
 * once the value queue is closed and drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/async_queue.hpp"
#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/reply_channel.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

constexpr int kProducers = 8;
constexpr int kJobsPerProducer = 250;
constexpr int kReleasers = 4;
constexpr int kValuesPerReleaser = 2000;
constexpr int kConsumers = 4;

struct Job {
    int id;
    ReplySender<int> reply;
};

struct Stats {
    AsyncMutex mutex;
    int processed = 0;  // guarded by mutex
    // This and the fields below are touched without the mutex, only by tasks of the one runtime;
    // the test reads them after block_on has returned.
    int in_progress = 0;
    int consumers_done = 0;
    std::int64_t consumed_sum = 0;
    int consumed_count = 0;
};

// Counted in progress from its spawn (see serve).
Task<void> process(Job job, Stats& stats) {
    {
        auto guard = co_await stats.mutex.lock();
        ++stats.processed;
        // Yielding with the guard held lets other process tasks run into the locked mutex, so the
        // lock is really contended.
        co_await yield_now();
    }
    // The id is a parameter, not a capture, so the coroutine's frame holds its own copy. A timeout
    // turns into the reply -1, which no doubled id equals, so the producer would not count it.
    auto timed = co_await with_timeout(1h, [](int id) -> Task<int> {
        co_await yield_now();
        co_return id * 2;
    }(job.id));
    static_cast<void>(job.reply.send(timed.value_or(-1)));
    --stats.in_progress;
}

Task<void> consume(AsyncQueue<int>& values, Stats& stats) {
    for (;;) {
        auto value = co_await values.receive();
        if (!value)
            break;
        stats.consumed_sum += *value;
        ++stats.consumed_count;
    }
    ++stats.consumers_done;
}

Task<void> serve(JobReceiver<Job>& jobs, AsyncQueue<int>& values, Stats& stats) {
    for (int i = 0; i < kConsumers; ++i)
        current_scheduler().spawn(consume(values, stats));
    for (;;) {
        auto job = co_await jobs.receive();
        if (!job)
            break;
        // Counted before it first runs: a receive that finds jobs queued does not suspend,
        // so the last jobs' tasks may not have started when the queue reads closed.
        ++stats.in_progress;
        current_scheduler().spawn(process(std::move(*job), stats));
    }
    // Returning earlier would end block_on with replies unsent or values uncounted. Sleeping
    // between checks gives those tasks the chance to run.
    while (stats.consumers_done < kConsumers || stats.in_progress > 0)
        co_await sleep_for(100us);
}

template <class R>
class StressTest : public ::testing::Test {};
TYPED_TEST_SUITE(StressTest, testing::Runtimes, testing::RuntimeNames);

// Many threads send jobs and release queue waiters into one runtime while it runs
// spawned tasks; every job is answered and every value received exactly once.
TYPED_TEST(StressTest, CrossThreadJobsAndWakesAreDeliveredExactlyOnce) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_job_queue<Job>(64);
    AsyncQueue<int> values(256);
    Stats stats;
    std::atomic<int> replies_ok{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&replies_ok, p, jobs = sender]() mutable {
            std::vector<std::pair<int, ReplyReceiver<int>>> pending;
            for (int j = 0; j < kJobsPerProducer; ++j) {
                // Ids are unique across producers: p = 2, j = 3 gives 503, and the whole range is
                // 0 to 1999.
                const int id = p * kJobsPerProducer + j;
                auto [reply, result] = make_reply_channel<int>();
                auto sent = jobs.send_until(Job{id, std::move(reply)}, Clock::now() + 60s);
                if (!sent)
                    return;
                pending.emplace_back(id, std::move(result));
            }
            // Dropped before waiting for replies, as is the test's own sender below; a sender kept
            // alive would leave serve waiting for more jobs.
            jobs.reset();
            for (auto& [id, result] : pending) {
                auto value = result.receive_until(Clock::now() + 60s);
                if (value && *value == id * 2 && !result.try_receive().has_value())
                    replies_ok.fetch_add(1);
            }
        });
    }
    sender.reset();

    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&values, r] {
            for (int i = 1; i <= kValuesPerReleaser; ++i) {
                // The releasers' ranges join without overlap into 1 to 8000: r = 1 starts at 2001.
                int value = r * kValuesPerReleaser + i;
                while (!values.try_offer(value).has_value())
                    std::this_thread::yield();
            }
        });
    }
    // Needs its own thread, because the test's thread is inside block_on, which cannot return
    // until this close lets the consumers finish.
    std::thread closer([&releasers, &values] {
        for (auto& thread : releasers)
            thread.join();
        values.close();
    });

    runtime->block_on(serve(receiver, values, stats));
    closer.join();
    for (auto& thread : producers)
        thread.join();

    constexpr int kJobs = kProducers * kJobsPerProducer;
    constexpr std::int64_t kValues = std::int64_t{kReleasers} * kValuesPerReleaser;
    EXPECT_EQ(stats.processed, kJobs);
    EXPECT_EQ(replies_ok.load(), kJobs);
    EXPECT_EQ(stats.consumed_count, kValues);
    // One value lost and another received twice would leave the count right but shift this sum,
    // 8000 * 8001 / 2 = 32004000.
    EXPECT_EQ(stats.consumed_sum, kValues * (kValues + 1) / 2);
    EXPECT_EQ(runtime->spawned_tasks(), 0U);
}

}  // namespace
}  // namespace quorvelin::runtime
