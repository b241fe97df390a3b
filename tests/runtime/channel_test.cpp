#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/reply_channel.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChannelErrors, DisplayTexts) {
    EXPECT_EQ(fmt_channel_error(SendTimeoutReason::Timeout), "timed out waiting on send operation");
    EXPECT_EQ(fmt_channel_error(SendTimeoutReason::Disconnected),
              "sending on a disconnected channel");
    EXPECT_EQ(fmt_channel_error(TrySendReason::Disconnected), "sending on a disconnected channel");
    EXPECT_EQ(fmt_channel_error(ReceiveTimeoutError::Timeout), "timed out waiting on channel");
    EXPECT_EQ(fmt_channel_error(ReceiveTimeoutError::Disconnected),
              "channel is empty and sending half is closed");
    EXPECT_EQ(fmt_channel_error(ReceiveError{}), "receiving on a closed channel");
}

TEST(ReplyChannel, DeliversOneValueOrReportsTheDroppedSender) {
    {
        auto [sender, receiver] = make_reply_channel<std::string>();
        EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::Empty));
        EXPECT_EQ(receiver.receive_until(Clock::now() + 1ms),
                  std::unexpected(ReceiveTimeoutError::Timeout));
        ASSERT_TRUE(sender.send("reply").has_value());
        // A value that is there is taken even with a deadline in the past.
        EXPECT_EQ(receiver.receive_until(Clock::now() - 1s), "reply");
        EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::Disconnected));
    }
    {
        auto [sender, receiver] = make_reply_channel<std::string>();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(receiver.receive_until(Clock::now() + 1h),
                  std::unexpected(ReceiveTimeoutError::Disconnected));
        EXPECT_EQ(receiver.receive_blocking(), std::unexpected(ReceiveError{}));
    }
    {
        auto [sender, receiver] = make_reply_channel<std::unique_ptr<int>>();
        { auto gone = std::move(receiver); }
        auto refused = sender.send(std::make_unique<int>(5));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(*refused.error(), 5);
    }
}

TEST(ReplyChannel, BlockingReceiveWakesWhenAnotherThreadSendsOrDrops) {
    auto [sender, receiver] = make_reply_channel<int>();
    std::thread worker([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(2ms);
        static_cast<void>(s.send(11));
    });
    EXPECT_EQ(receiver.receive_until(Clock::now() + 10s), 11);
    worker.join();

    auto [dropping, waiting] = make_reply_channel<int>();
    std::thread dropper([s = std::move(dropping)]() mutable {
        std::this_thread::sleep_for(2ms);
        auto gone = std::move(s);
    });
    EXPECT_EQ(waiting.receive_blocking(), std::unexpected(ReceiveError{}));
    dropper.join();
}

TEST(ReplyChannel, AnEmptySenderHandsItsValueBackAndTakesAChannelLater) {
    ReplySender<std::string> sender;
    EXPECT_EQ(sender.send("nowhere"), std::unexpected(std::string("nowhere")));
    auto [opened, receiver] = make_reply_channel<std::string>();
    sender = std::move(opened);
    ASSERT_TRUE(sender.send("here").has_value());
    EXPECT_EQ(receiver.try_receive(), "here");
}

// A state comes back only from a receiver that took its value, and is renewed once the
// sender is done with it, whether or not its share is dropped yet; a renewed state carries a
// second reply as a new one would.
TEST(ReplyChannel, AStateIsReusedOnlyAfterItsReplyWasTakenAndTheSenderLetGo) {
    {
        auto [sender, receiver] = make_reply_channel<int>();
        EXPECT_EQ(receiver.receive_until(Clock::now() + 1ms),
                  std::unexpected(ReceiveTimeoutError::Timeout));
        EXPECT_EQ(std::move(receiver).reclaim(), nullptr);
        EXPECT_EQ(sender.send(1), std::unexpected(1));
    }
    auto [sender, receiver] = make_reply_channel<int>();
    ASSERT_TRUE(sender.send(1).has_value());
    ASSERT_EQ(receiver.receive_until(Clock::now() + 10s), 1);
    auto state = std::move(receiver).reclaim();
    ASSERT_NE(state, nullptr);
    // Still shared, as by a sender that has not yet dropped its share.
    const auto held = state;
    ASSERT_TRUE(renew_if_alone(state));
    auto [again, waiting] = make_reply_channel(std::move(state));
    EXPECT_EQ(waiting.receive_until(Clock::now() + 1ms),
              std::unexpected(ReceiveTimeoutError::Timeout));
    ASSERT_TRUE(again.send(2).has_value());
    EXPECT_EQ(waiting.receive_blocking(), 2);
}

// A setter that found a thread asleep is done with the word only once it has woken it:
// until then a reply state must not be renewed under it. Retried until the sleeper was
// asleep when the word was set, which one short pause nearly always gives.
TEST(SettleWord, ItsSetterIsDoneOnlyAfterTheWakeItOwed) {
    for (auto pause = 5ms; pause < 5s; pause *= 2) {
        SettleWord word;
        std::jthread sleeper([&word] { EXPECT_TRUE(word.wait_until(Instant::max())); });
        std::this_thread::sleep_for(pause);
        if (!word.set()) {
            EXPECT_TRUE(word.setter_done());
            continue;
        }
        EXPECT_TRUE(word.is_set());
        EXPECT_FALSE(word.setter_done());
        word.wake();
        EXPECT_TRUE(word.setter_done());
        return;
    }
    ADD_FAILURE() << "the sleeper never slept";
}

template <class R>
class ChannelTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChannelTest, testing::Runtimes, testing::RuntimeNames);

Task<std::expected<int, ReceiveError>> receive_reply(ReplyReceiver<int>& receiver) {
    co_return co_await receiver.receive();
}

TYPED_TEST(ChannelTest, ReplyReceiveOnARuntimeWakesFromAnotherThread) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_reply_channel<int>();
    std::thread worker([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(2ms);
        static_cast<void>(s.send(3));
    });
    EXPECT_EQ(runtime->block_on(receive_reply(receiver)), 3);
    worker.join();

    auto [kept, pending] = make_reply_channel<int>();
    // Abandoning the receive leaves the channel usable.
    EXPECT_FALSE(runtime->block_on(with_timeout(1ms, receive_reply(pending))).has_value());
    ASSERT_TRUE(kept.send(4).has_value());
    EXPECT_EQ(runtime->block_on(receive_reply(pending)), 4);
}

// A reply sent by the last task before block_on returns wakes the thread asleep on it, though
// the runtime runs nothing more.
TYPED_TEST(ChannelTest, AReplySentAsBlockOnReturnsWakesItsSleepingReceiver) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_reply_channel<int>();
    // Woken, not let go by its deadline (the reply is there either way).
    std::atomic<bool> woken{false};
    std::thread waiting([&, &r = receiver] {
        const Instant deadline = Clock::now() + 20s;
        woken = r.receive_until(deadline) == 5 && Clock::now() < deadline;
    });
    std::this_thread::sleep_for(5ms);  // most likely asleep by now
    runtime->block_on([](ReplySender<int>& s) -> Task<void> {
        (void)s.send(5);
        co_return;
    }(sender));
    waiting.join();
    EXPECT_TRUE(woken);
}

// A reply sent alone wakes its sleeping receiver at once: the task that sent it still runs,
// held here until the receiver has the reply (woken with the rest of the pass, the receiver
// would sleep until its deadline).
TYPED_TEST(ChannelTest, AReplySentAloneWakesItsReceiverBeforeThePassEnds) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_reply_channel<int>();
    std::atomic<bool> received{false};
    bool woken = false;
    std::thread waiting([&, &r = receiver] {
        const Instant deadline = Clock::now() + 20s;
        woken = r.receive_until(deadline) == 6 && Clock::now() < deadline;
        received = true;
        received.notify_one();
    });
    std::this_thread::sleep_for(5ms);  // most likely asleep by now
    runtime->block_on([](ReplySender<int>& s, std::atomic<bool>& r) -> Task<void> {
        (void)s.send_alone(6);
        r.wait(false);
        co_return;
    }(sender, received));
    waiting.join();
    EXPECT_TRUE(woken);
}

struct ReplyJob {
    int id;
    ReplySender<int> reply;
};

Task<std::expected<ReplyJob, ReceiveError>> receive_job(JobReceiver<ReplyJob>& receiver) {
    co_return co_await receiver.receive();
}

TYPED_TEST(ChannelTest, JobQueueSendsWithinADeadlineAndReportsEachFailure) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_job_queue<ReplyJob>(1);
    auto [reply_one, result_one] = make_reply_channel<int>();
    ASSERT_TRUE(sender.try_send(ReplyJob{1, std::move(reply_one)}).has_value());

    auto [reply_two, result_two] = make_reply_channel<int>();
    const Instant start = Clock::now();
    auto timed_out = sender.send_until(ReplyJob{2, std::move(reply_two)}, Clock::now() + 3ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().reason, SendTimeoutReason::Timeout);
    EXPECT_GE(Clock::now() - start, 3ms);
    auto full = sender.try_send(std::move(timed_out.error().value));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().reason, TrySendReason::Full);

    // A sender blocked on a full queue gets in as soon as the worker takes a job.
    std::thread blocked([&sender, job = std::move(full.error().value)]() mutable {
        EXPECT_TRUE(sender.send_until(std::move(job), Clock::now() + 10s).has_value());
    });
    auto first = runtime->block_on(receive_job(receiver));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 1);
    blocked.join();
    auto second = runtime->block_on(receive_job(receiver));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, 2);

    // Every sender gone: the receiver sees the queue closed.
    auto copy = sender;
    sender.reset();
    EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
    copy.reset();
    EXPECT_EQ(runtime->block_on(receive_job(receiver)).error(), ReceiveError{});
}

// A receive into the loop's own slot, as the worker's loop keeps its job: the id received, or
// nothing once the queue is closed.
Task<std::optional<int>> receive_id_into(JobReceiver<ReplyJob>& receiver) {
    std::optional<ReplyJob> job;
    if (!co_await receiver.receive_into(job))
        co_return std::nullopt;
    co_return job->id;
}

// Runs once the racing receive waits: hands it a job and at once ends the race, so the
// receive is destroyed holding a job it never took.
Task<void> send_then_win(JobSender<ReplyJob>& sender, ReplySender<int> reply) {
    co_await yield_now();
    EXPECT_TRUE(sender.try_send(ReplyJob{3, std::move(reply)}).has_value());
}

TYPED_TEST(ChannelTest, AJobReceivedIntoTheLoopsSlotArrivesOnceAndIsNeverLost) {
    auto runtime = TypeParam::make();
    auto [sender, receiver] = make_job_queue<ReplyJob>(1);
    // Queued before the receive, then handed to a receive that waits.
    auto [reply_one, result_one] = make_reply_channel<int>();
    ASSERT_TRUE(sender.try_send(ReplyJob{1, std::move(reply_one)}).has_value());
    EXPECT_EQ(runtime->block_on(receive_id_into(receiver)), 1);
    auto [reply_two, result_two] = make_reply_channel<int>();
    std::thread late([&sender, reply = std::move(reply_two)]() mutable {
        std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(sender.send_until(ReplyJob{2, std::move(reply)}, Clock::now() + 10s));
    });
    EXPECT_EQ(runtime->block_on(receive_id_into(receiver)), 2);
    late.join();

    // Handed to a receive destroyed before it ran: the job goes back to the queue whole,
    // its reply channel open, and the room it took is free again once it is taken.
    auto [reply_three, result_three] = make_reply_channel<int>();
    auto outcome = runtime->block_on(
        race(receive_id_into(receiver), send_then_win(sender, std::move(reply_three))));
    EXPECT_EQ(outcome.index(), 1U);
    auto kept = receiver.try_receive();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->id, 3);
    ASSERT_TRUE(kept->reply.send(30).has_value());
    EXPECT_EQ(result_three.try_receive(), 30);
    auto [reply_four, result_four] = make_reply_channel<int>();
    EXPECT_TRUE(sender.try_send(ReplyJob{4, std::move(reply_four)}).has_value());
    EXPECT_EQ(runtime->block_on(receive_id_into(receiver)), 4);

    sender.reset();
    EXPECT_EQ(runtime->block_on(receive_id_into(receiver)), std::nullopt);
}

TYPED_TEST(ChannelTest, DroppingTheReceiverDisconnectsSendersAndDropsQueuedJobs) {
    auto [sender, receiver] = make_job_queue<ReplyJob>(4);
    auto [reply, result] = make_reply_channel<int>();
    ASSERT_TRUE(sender.try_send(ReplyJob{1, std::move(reply)}).has_value());
    { auto gone = std::move(receiver); }
    // The queued job was dropped unrun, so its reply channel is closed.
    EXPECT_EQ(result.try_receive(), std::unexpected(TryReceiveError::Disconnected));
    auto [reply_two, result_two] = make_reply_channel<int>();
    auto refused = sender.send_until(ReplyJob{2, std::move(reply_two)}, Clock::now() + 1h);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, SendTimeoutReason::Disconnected);
    EXPECT_EQ(sender.try_send(std::move(refused.error().value)).error().reason,
              TrySendReason::Disconnected);
}

// A batch takes the queued jobs in order as far as its test accepts them, all of them by
// trading rings with the queue; the rest stay first in the queue, later sends queue behind
// them, and each taken job frees its room at once.
TEST(JobQueue, ABatchTakesJobsInOrderUpToTheFirstRefusedAndLeavesTheRestFirst) {
    constexpr int kQueued = 5;
    for (const int accepted : {0, 2, kQueued}) {
        auto [sender, receiver] = make_job_queue<int>(kQueued);
        for (int id = 0; id < kQueued; ++id)
            ASSERT_TRUE(sender.try_send(int{id}).has_value());
        JobBatch<int> batch;
        EXPECT_EQ(receiver.take_queued_while(batch, [&](int id) { return id < accepted; }),
                  static_cast<std::size_t>(accepted));
        for (int id = 0; id < accepted; ++id)
            ASSERT_EQ(batch.take_front(), id) << "accepted " << accepted;
        EXPECT_TRUE(batch.empty());
        for (int id = kQueued; id < kQueued + accepted; ++id)
            ASSERT_TRUE(sender.try_send(int{id}).has_value()) << "accepted " << accepted;
        EXPECT_EQ(sender.try_send(-1).error().reason, TrySendReason::Full);
        for (int id = accepted; id < kQueued + accepted; ++id)
            ASSERT_EQ(receiver.try_receive(), id) << "accepted " << accepted;
        EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::Empty));
    }
}

// Takes up to `count` jobs and answers each (a few dropped unsent), giving way to the other
// tasks now and then so that answers pile up within one pass; the last one is answered just
// before block_on returns.
Task<int> answer_jobs(JobReceiver<ReplyJob>& jobs, int count, std::mt19937& random) {
    int answered = 0;
    for (; answered < count; ++answered) {
        auto job = co_await jobs.receive();
        if (!job)
            break;
        if (random() % 8 == 0) {
            auto dropped = std::move(job->reply);
        } else {
            (void)job->reply.send(job->id);
        }
        if (random() % 4 == 0)
            co_await yield_now();
    }
    co_return answered;
}

// Many threads sleep on replies that a runtime's tasks send or drop, in batches that a wake
// is held back for until the pass that settled them is over, and each thread lets its
// channel go the moment it has its answer. None sleeps past its answer (the limit is far
// beyond any reply), and none is answered wrongly or twice.
TYPED_TEST(ChannelTest, ThreadsAsleepOnRepliesFromARuntimeWakeForEachOnce) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kRepliesPerThread = 300;
#else
    constexpr int kRepliesPerThread = 2'000;
#endif
    constexpr int kThreads = 8;
    auto runtime = TypeParam::make();
    auto [jobs_in, jobs] = make_job_queue<ReplyJob>(64);
    std::atomic<int> wrong{0};
    std::atomic<int> timed_out{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t, sender = jobs_in] mutable {
            for (int k = 0; k < kRepliesPerThread; ++k) {
                const int id = t * kRepliesPerThread + k;
                auto [reply, receiver] = make_reply_channel<int>();
                if (!sender.send_until(ReplyJob{id, std::move(reply)}, Clock::now() + 30s)) {
                    ++timed_out;
                    return;
                }
                if (k % 2 == 0) {
                    auto got = receiver.receive_until(Clock::now() + 30s);
                    timed_out += !got && got.error() == ReceiveTimeoutError::Timeout;
                    wrong += got && *got != id;
                } else {
                    auto got = receiver.receive_blocking();
                    wrong += got && *got != id;
                }
            }
        });
    }
    jobs_in.reset();
    std::mt19937 random(7);
    int answered = 0;
    while (answered < kThreads * kRepliesPerThread) {
        const int batch = runtime->block_on(answer_jobs(jobs, 1 + random() % 32, random));
        if (batch == 0)
            break;
        answered += batch;
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(answered, kThreads * kRepliesPerThread);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(timed_out.load(), 0);
}

}  // namespace
}  // namespace quorvelin::runtime
