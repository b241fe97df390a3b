#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

TEST(ReplyChannel, ASpinningReceiverSeesTheValueOrTheSendersEnd) {
    auto [sender, receiver] = make_reply_channel<int>();
    EXPECT_FALSE(receiver.spin_until(Clock::now() + 1ms));
    std::thread worker([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(2ms);
        static_cast<void>(s.send(11));
    });
    EXPECT_TRUE(receiver.spin_until(Clock::now() + 10s));
    EXPECT_EQ(receiver.try_receive(), 11);
    worker.join();

    auto [dropping, waiting] = make_reply_channel<int>();
    std::thread dropper([s = std::move(dropping)]() mutable {
        std::this_thread::sleep_for(2ms);
        auto gone = std::move(s);
    });
    EXPECT_TRUE(waiting.spin_until(Clock::now() + 10s));
    EXPECT_EQ(waiting.receive_until(Clock::now()),
              std::unexpected(ReceiveTimeoutError::Disconnected));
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

}  // namespace
}  // namespace quorvelin::runtime
