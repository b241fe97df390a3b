// The completion descriptor against a client whose queue the test drains and answers itself,
// so each settle happens exactly when the test says: what is reported, in which order, how
// often, and when the descriptor is readable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/completion_test_support.hpp"

namespace quorvelin::native::test {
namespace {

constexpr std::uint8_t kItem[] = {'k'};

// A raw GET queued on the hand-drained client, with its job's reply sender in hand.
struct QueuedGet {
    RequestPtr request;
    ReplySender reply;

    // The worker's side: an answer carrying `byte`, dropped when the handle is gone.
    void answer(std::uint8_t byte) { (void)reply.send(value_result({byte})); }
};

QueuedGet queue_get(HandDrainedClient& c) {
    RequestPtr request(quorvelin_client_execute_raw_async(
        c.client.get(), QUORVELIN_OPERATION_GET, kItem, sizeof kItem, nullptr, 0, 0, 0, 0));
    auto job = c.next_job();
    EXPECT_TRUE(job);
    auto& payload = std::get<AsyncExecuteJob>(job->payload);
    EXPECT_TRUE(payload.admission->transition(AdmissionState::Queued, AdmissionState::Admitted));
    return {std::move(request), std::move(payload.reply)};
}

std::vector<std::uint64_t> take_tags(QuorvelinNativeClient* client, std::size_t capacity = 16) {
    std::vector<QuorvelinNativeCompletion> out(capacity);
    out.resize(quorvelin_client_completions_take(client, out.data(), capacity));
    std::vector<std::uint64_t> tags;
    for (const auto& completion : out)
        tags.push_back(completion.tag);
    return tags;
}

TEST(CompletionHub, EachWatchedRequestIsReportedOnceInSettleOrder) {
    HandDrainedClient c;
    const int fd = quorvelin_client_completion_fd(c.client.get());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(quorvelin_client_completion_fd(c.client.get()), fd);
    std::vector<QueuedGet> gets;
    for (int i = 0; i < 4; ++i)
        gets.push_back(queue_get(c));
    for (std::uint64_t i = 0; i < 3; ++i)
        ASSERT_EQ(quorvelin_client_request_watch(gets[i].request.get(), 10 + i),
                  QUORVELIN_WATCH_ACCEPTED);
    EXPECT_FALSE(readable(fd));

    gets[2].answer('c');
    gets[3].answer('d');  // nobody watches it
    gets[0].answer('a');
    EXPECT_TRUE(readable(fd));
    // A take that leaves some listed keeps the descriptor readable.
    EXPECT_EQ(take_tags(c.client.get(), 1), std::vector<std::uint64_t>{12});
    EXPECT_TRUE(readable(fd));
    QuorvelinNativeCompletion taken[4];
    ASSERT_EQ(quorvelin_client_completions_take(c.client.get(), taken, 4), 1u);
    EXPECT_EQ(taken[0].request, gets[0].request.get());
    EXPECT_EQ(taken[0].tag, 10u);
    EXPECT_FALSE(readable(fd));
    // The result stays in the handle for the usual calls.
    EXPECT_EQ(quorvelin_client_request_poll(taken[0].request), kReady);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(taken[0].request, 0)),
              (Record{0, 2, 0, "a"}));

    gets[1].answer('b');
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{11});
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{});
    EXPECT_FALSE(readable(fd));
}

TEST(CompletionHub, AFreedHandleIsNeverReportedWhereverItStood) {
    HandDrainedClient c;
    const int fd = quorvelin_client_completion_fd(c.client.get());
    std::vector<QueuedGet> gets;
    for (std::uint64_t i = 0; i < 4; ++i) {
        gets.push_back(queue_get(c));
        ASSERT_EQ(quorvelin_client_request_watch(gets.back().request.get(), i),
                  QUORVELIN_WATCH_ACCEPTED);
    }
    gets[0].request.reset();  // freed before it settles
    for (auto& get : gets)
        get.answer('v');
    gets[2].request.reset();  // freed while listed between two others
    EXPECT_EQ(take_tags(c.client.get()), (std::vector<std::uint64_t>{1, 3}));

    // A free that empties the list leaves the descriptor unreadable.
    QueuedGet last = queue_get(c);
    ASSERT_EQ(quorvelin_client_request_watch(last.request.get(), 9), QUORVELIN_WATCH_ACCEPTED);
    last.answer('v');
    EXPECT_TRUE(readable(fd));
    last.request.reset();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{});
}

// A count written with nothing listed (as by a process that shares the descriptor) goes at
// the next take, so that a level-triggered loop woken by it does not spin; what settles
// afterwards is signalled as ever.
TEST(CompletionHub, ATakeThatFindsNothingLeavesTheDescriptorUnreadable) {
    HandDrainedClient c;
    const int fd = quorvelin_client_completion_fd(c.client.get());
    ASSERT_GE(fd, 0);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{});
    EXPECT_FALSE(readable(fd));

    QueuedGet get = queue_get(c);
    ASSERT_EQ(quorvelin_client_request_watch(get.request.get(), 1), QUORVELIN_WATCH_ACCEPTED);
    get.answer('v');
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{1});
    EXPECT_FALSE(readable(fd));
}

TEST(CompletionHub, WatchAndTakeAnswerEveryKindOfHandleAndArgument) {
    HandDrainedClient c;
    HandDrainedClient other;
    EXPECT_EQ(quorvelin_client_completion_fd(nullptr), -1);
    EXPECT_EQ(quorvelin_client_request_watch(nullptr, 1), QUORVELIN_WATCH_INVALID);
    QuorvelinNativeCompletion out[2];
    EXPECT_EQ(quorvelin_client_completions_take(nullptr, out, 2), 0u);

    // Refused without a client: no descriptor to report on.
    RequestPtr orphan(
        quorvelin_client_execute_raw_async(nullptr, 2, kItem, 1, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(quorvelin_client_request_watch(orphan.get(), 1), QUORVELIN_WATCH_NO_CLIENT);

    // Refused with a client: settled at submission, so listed at once. Completions listed
    // before the descriptor was asked for make it readable from the start.
    RequestPtr refused(
        quorvelin_client_execute_raw_async(c.client.get(), 10, kItem, 1, nullptr, 0, 0, 0, 0));
    ASSERT_EQ(quorvelin_client_request_watch(refused.get(), 7), QUORVELIN_WATCH_ACCEPTED);
    EXPECT_EQ(quorvelin_client_request_watch(refused.get(), 8), QUORVELIN_WATCH_ALREADY_WATCHED);
    EXPECT_TRUE(readable(quorvelin_client_completion_fd(c.client.get())));

    // Nothing taken for a NULL array, a capacity of 0, or from another client.
    EXPECT_EQ(quorvelin_client_completions_take(c.client.get(), nullptr, 2), 0u);
    EXPECT_EQ(quorvelin_client_completions_take(c.client.get(), out, 0), 0u);
    EXPECT_EQ(take_tags(other.client.get()), std::vector<std::uint64_t>{});
    EXPECT_EQ(take_tags(c.client.get()), std::vector<std::uint64_t>{7});
    EXPECT_EQ(quorvelin_client_request_watch(refused.get(), 9), QUORVELIN_WATCH_ALREADY_WATCHED);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(refused.get(), 0)),
              (Record{3, 0, 1, "unsupported operation 10"}));
}

TEST(CompletionHub, AFreedClientSettlesItsQueuedRequestsThenClosesTheDescriptor) {
    auto c = std::make_unique<HandDrainedClient>();
    const int fd = quorvelin_client_completion_fd(c->client.get());
    RequestPtr watched(quorvelin_client_execute_raw_async(c->client.get(), QUORVELIN_OPERATION_GET,
                                                          kItem, 1, nullptr, 0, 0, 0, 0));
    RequestPtr unwatched(quorvelin_client_execute_raw_async(
        c->client.get(), QUORVELIN_OPERATION_SET, kItem, 1, kItem, 1, 0, 0, 0));
    ASSERT_EQ(quorvelin_client_request_watch(watched.get(), 1), QUORVELIN_WATCH_ACCEPTED);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    // The free drops both jobs still queued: each settles during it, unsent.
    c->jobs.reset();
    c.reset();
    for (NativeRequest* request : {watched.get(), unwatched.get()}) {
        EXPECT_EQ(quorvelin_client_request_poll(request), kReady);
        EXPECT_EQ(take_record(quorvelin_client_request_wait(request, 0)), kChannelClosed);
    }
    EXPECT_EQ(quorvelin_client_request_watch(unwatched.get(), 2), QUORVELIN_WATCH_CLIENT_FREED);
}

}  // namespace
}  // namespace quorvelin::native::test
