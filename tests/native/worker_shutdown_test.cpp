// The job loop and the stop sequence with a worker held back by the test: the real loop on
// the real runtimes, entered only when the test lets it, so that jobs can wait behind a
// worker that is busy, as they do behind a long job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "native/async_test_support.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/native/client/admitted_tasks.hpp"
#include "quorvelin/native/client/client_worker.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;
namespace e2e = core::e2e;

using BeforeLoop = std::function<runtime::Task<void>(const core::ConnectedClient&)>;

// A worker thread of the test's own, with the real job loop behind a gate.
template <class Flavor>
class HeldWorker {
  public:
    HeldWorker(const testserver::TestServer& server, BeforeLoop before_loop = {}) {
        auto [sender, receiver] = runtime::make_job_queue<WorkerJob>(WORKER_QUEUE_CAPACITY);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto state = std::make_shared<std::atomic<std::uint32_t>>(1);
        std::promise<std::shared_ptr<core::RequestBudget>> connected;
        auto budget = connected.get_future();
        auto thread = runtime::NamedThread::start(
            "held-worker",
            [gate = gate_open_, options = e2e::options_for(server, Flavor::port(server)),
             jobs = std::move(receiver), connected = std::move(connected),
             before_loop = std::move(before_loop), stop, state]() mutable {
                auto runtime = Flavor::Runtime::create().value();
                auto client = runtime->block_on(
                    core::connect_client(Flavor::make_transport(), std::move(options)));
                if (!client) {
                    connected.set_value(nullptr);
                    return;
                }
                state->store(0);
                connected.set_value(core::value_codec_request_budget(client->key_context->codec));
                gate.wait();
                if (before_loop)
                    runtime->block_on(before_loop(*client));
                worker_job_loop(*runtime, *client, jobs, *stop, *state);
            });
        auto shared_budget = budget.get();
        EXPECT_NE(shared_budget, nullptr);
        client_ = std::make_unique<NativeClient>(std::move(thread.value()), std::move(sender),
                                                 std::move(shared_budget), std::move(stop),
                                                 std::move(state), core::TimeoutDuration{30, 0});
    }

    ~HeldWorker() { release(); }

    void release() {
        if (!released_) {
            released_ = true;
            gate_.set_value();
        }
    }

    NativeClient& client() { return *client_; }
    std::unique_ptr<NativeClient>& handle() { return client_; }

  private:
    std::promise<void> gate_;
    std::shared_future<void> gate_open_ = gate_.get_future().share();
    bool released_ = false;
    std::unique_ptr<NativeClient> client_;
};

// Frees the handle on another thread, as a caller would, and reports when that returned.
class FreeOnAnotherThread {
  public:
    explicit FreeOnAnotherThread(std::unique_ptr<NativeClient>& handle)
        : thread_([this, client = handle.release()] {
              quorvelin_client_free(client);
              returned_ = true;
          }) {}
    ~FreeOnAnotherThread() { thread_.join(); }
    bool returned() const { return returned_.load(); }

  private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

template <class Flavor>
class WorkerShutdown : public e2e::TestServerClients<typename Flavor::Runtime> {};

using ShutdownFlavors = ::testing::Types<e2e::Completion, e2e::TlsOverTcp>;
TYPED_TEST_SUITE(WorkerShutdown, ShutdownFlavors, e2e::FlavorNames);

TYPED_TEST(WorkerShutdown, FreeWaitsForTheBusyWorkerAndDropsQueuedJobsUnrun) {
    for (const bool fill_queue : {false, true}) {
        HeldWorker<TypeParam> worker(*this->server_);
        std::vector<ReplyReceiver> replies;
        for (;;) {
            auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
            auto sent = worker.client().job_sender.try_send(ping_job(std::move(sender)));
            if (!sent) {
                EXPECT_EQ(sent.error().reason, runtime::TrySendReason::Full);
                break;
            }
            replies.push_back(std::move(receiver));
            if (!fill_queue && replies.size() == 3)
                break;
        }
        EXPECT_EQ(replies.size(), fill_queue ? WORKER_QUEUE_CAPACITY : 3u);
        const auto stop = worker.client().stop_flag;
        {
            FreeOnAnotherThread free(worker.handle());
            // A full queue has no room for the Shutdown job, and free does not wait for room:
            // it sets the stop flag and waits for the worker, still busy.
            while (!stop->load())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(free.returned());
            worker.release();
        }
        for (ReplyReceiver& reply : replies) {
            auto received = reply.try_receive();
            ASSERT_FALSE(received) << "a queued job ran: " << received->data.size();
            EXPECT_EQ(received.error(), runtime::TryReceiveError::Disconnected);
        }
    }
}

TYPED_TEST(WorkerShutdown, TheStateWordFollowsTheCoreAfterEachSynchronousJob) {
    // A SET whose connection closes after the server read it leaves the core Failed. It runs
    // while the server is up: against a stopped one it could only time out, and whether a
    // QUIC timeout costs the connection depends on whether datagrams the server sent before
    // it stopped were still unread when the SET began.
    this->server_->add_fault(testserver::RequestFault{.match = {.opcode = testserver::Opcode::Set},
                                                      .cut = testserver::Cut::CloseAfterRequest});
    auto set_done = std::make_shared<std::promise<void>>();
    HeldWorker<TypeParam> worker(
        *this->server_, [set_done](const core::ConnectedClient& client) -> runtime::Task<void> {
            const std::vector<std::uint8_t> id{'k'};
            auto outcome = co_await core::set(client.core, 1, core::item_id_from_short_bytes(id),
                                              core::budgeted_value_new({1, 2, 3}, std::nullopt),
                                              core::SetOptions{});
            EXPECT_FALSE(outcome);
            EXPECT_EQ(client.core->status().state(), core::ConnectionState::Failed);
            set_done->set_value();
        });
    NativeClient& client = worker.client();
    EXPECT_EQ(quorvelin_client_connection_state(&client), QUORVELIN_CONNECTION_STATE_CONNECTED);
    auto set_ended = set_done->get_future();
    worker.release();
    set_ended.wait();
    // With the server gone the job's PING cannot reconnect either. TLS over TCP is refused at
    // once, so the core stays Failed; a QUIC connect gets no answer and goes on, with the
    // connect timeout, after the PING gave up at its deadline.
    this->server_->stop();
    NativeResult reply = submit_built_and_wait<ExecuteJob>(client, ping_job({}));
    EXPECT_EQ(reply.status, QUORVELIN_RESULT_STATUS_FAILED);
    EXPECT_EQ(
        quorvelin_client_connection_state(&client),
        (std::is_same_v<TypeParam, e2e::TlsOverTcp> ? QUORVELIN_CONNECTION_STATE_FAILED
                                                    : QUORVELIN_CONNECTION_STATE_RECONNECTING));
}

TYPED_TEST(WorkerShutdown, AsynchronousJobsAreAdmittedAtPickUpOrDroppedWhenWithdrawn) {
    HeldWorker<TypeParam> worker(*this->server_);
    struct Request {
        SharedAdmission admission;
        ReplyReceiver reply;
    };
    const std::shared_ptr<core::RequestBudget>& budget = worker.client().request_budget;
    auto submit = [&worker, &budget](bool structured) {
        auto admission = std::make_shared<RequestAdmission>(false, AdmissionState::Queued);
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        auto input = core::try_reserve_request_budget(budget, 8);
        EXPECT_TRUE(input);
        WorkerJob job = structured ? WorkerJob{AsyncStructuredFieldsJob{
                                         .operation = QUORVELIN_OPERATION_GET,
                                         .admission = admission,
                                         .canonical_key = {},
                                         .value = {},
                                         .reply = std::move(sender),
                                     }}
                                   : WorkerJob{AsyncExecuteJob{
                                         .raw = true,
                                         .operation = QUORVELIN_OPERATION_PING,
                                         .input_reservation = std::move(*input),
                                         .admission = admission,
                                         .key = {},
                                         .item_id = {},
                                         .value = {},
                                         .set_options = {},
                                         .reply = std::move(sender),
                                     }};
        EXPECT_TRUE(worker.client().job_sender.try_send(std::move(job)));
        return Request{std::move(admission), std::move(receiver)};
    };
    std::vector<Request> kept;
    std::vector<Request> withdrawn;
    for (const bool structured : {false, true}) {
        kept.push_back(submit(structured));
        withdrawn.push_back(submit(structured));
        ASSERT_TRUE(withdrawn.back().admission->transition(AdmissionState::Queued,
                                                           AdmissionState::Withdrawn));
    }
    worker.release();
    const auto deadline = runtime::Clock::now() + 30s;
    for (Request& request : kept) {
        // The admitted job answers; the admission left Queued at pick-up.
        EXPECT_TRUE(request.reply.receive_until(deadline));
        EXPECT_NE(request.admission->load(), AdmissionState::Queued);
    }
    for (Request& request : withdrawn) {
        auto reply = request.reply.receive_until(deadline);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), runtime::ReceiveTimeoutError::Disconnected);
        EXPECT_EQ(request.admission->load(), AdmissionState::Withdrawn);
    }
    // Every job has answered or been dropped, and each gave its bytes back before that.
    EXPECT_EQ(budget->reserved(), 0u);
}

// Notes, when the budget gets bytes back, whether the reply channel had closed by then.
struct ChannelAtRelease {
    ReplyReceiver* receiver;
    std::shared_ptr<std::optional<bool>> closed;
    void wake() const noexcept {
        if (!closed->has_value()) {
            auto got = receiver->try_receive();
            *closed = !got && got.error() == runtime::TryReceiveError::Disconnected;
        }
    }
    bool wakes_same_task(const ChannelAtRelease&) const noexcept { return true; }
};

TEST(DroppedJobs, GiveTheirBytesBackBeforeTheirChannelCloses) {
    auto budget = core::new_request_budget(8);
    auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
    AsyncExecuteJob job{
        .raw = true,
        .operation = QUORVELIN_OPERATION_SET,
        .input_reservation = core::try_reserve_request_budget(budget, 8).value(),
        .admission = std::make_shared<RequestAdmission>(true, AdmissionState::Withdrawn),
        .key = {1},
        .item_id = {},
        .value = {2},
        .set_options = {},
        .reply = std::move(sender),
    };
    // A wait for room that the release wakes.
    core::RequestBudgetWait room(budget, 1);
    auto closed = std::make_shared<std::optional<bool>>();
    ASSERT_FALSE(room.poll(core::BudgetWaker(ChannelAtRelease{&receiver, closed})));

    drop_unrun(job);
    ASSERT_TRUE(closed->has_value()) << "the reservation was not released";
    EXPECT_FALSE(**closed) << "the channel closed before the bytes came back";
    EXPECT_EQ(budget->reserved(), 0u);
    EXPECT_EQ(receiver.try_receive().error(), runtime::TryReceiveError::Disconnected);
}

// The worker's backstop when it ends without waiting for its tasks (a fault): destroying the
// completion runtime destroys the detached tasks still running, which hold the client's last
// references and their reply senders; the senders close and the connection goes down cleanly.
TEST(CompletionRuntimeTeardown, UnfinishedTasksAreDroppedWithTheirClientAndReplySender) {
    auto server = testserver::TestServer::start().value();
    server->add_fault(testserver::RequestFault{.match = {.opcode = testserver::Opcode::Ping},
                                               .times = 0,
                                               .delay_before_header = 20'000ms});
    auto runtime = runtime::CompletionRuntime::create().value();
    auto client = runtime->block_on(core::connect_client(
        std::make_shared<core::QuicCompletionTransport>(core::quic_engine_from_environment()),
        e2e::options_for(*server, server->quic_port())));
    ASSERT_TRUE(client) << core::fmt_client_error(client.error());
    std::vector<ReplyReceiver> replies;
    for (int i = 0; i < 3; ++i) {
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        replies.push_back(std::move(receiver));
        runtime->spawn([](core::ConnectedClient held, ReplySender reply) -> runtime::Task<void> {
            auto pinged = co_await core::ping(held.core);
            (void)reply.send(pinged ? done_result() : client_error_result(pinged.error()));
        }(*client, std::move(sender)));
    }
    // Let the pings reach the server, then end as the worker does: its client first.
    runtime->block_on([](testserver::TestServer& s) -> runtime::Task<void> {
        while (s.log().of_kind(testserver::EventKind::Request).size() < 3)
            co_await runtime::sleep_for(5ms);
    }(*server));
    { const core::ConnectedClient last = std::move(*client); }
    EXPECT_GE(runtime->spawned_tasks(), 3u);
    runtime.reset();
    for (ReplyReceiver& reply : replies)
        EXPECT_EQ(reply.try_receive().error(), runtime::TryReceiveError::Disconnected);
    server->stop();
}

// --- admitted requests as tasks of their own ---
enum class Ending : std::uint8_t { Answers, Faults, NeverEnds };

JobTask<NativeResult> body_that(Ending ending) {
    co_await runtime::sleep_for(ending == Ending::NeverEnds ? 1h : 1ms);
    if (ending == Ending::Faults)
        internal_fault("a body that faults");
    co_return done_result();
}

struct CutShortCase {
    const char* name;
    bool mutation;
    Ending ending;
    std::optional<Record> answer;  // none: the channel closes unanswered
};

TEST(AdmittedTask, ACutShortMutationAnswersAnUnknownOutcomeAndAnyOtherRequestNothing) {
    const CutShortCase cases[] = {
        {"mutation that ends", true, Ending::Answers, Record{0, 1, 0, ""}},
        {"mutation that faults", true, Ending::Faults,
         Record{5, 12, 10, "mutation outcome is unknown after a worker fault"}},
        {"mutation destroyed with its runtime", true, Ending::NeverEnds,
         Record{5, 12, 10, "mutation outcome is unknown after the worker stopped"}},
        {"read that faults", false, Ending::Faults, std::nullopt},
        {"read destroyed with its runtime", false, Ending::NeverEnds, std::nullopt},
    };
    for (const CutShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        AdmittedTasks tasks;
        auto runtime = runtime::CompletionRuntime::create().value();
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        runtime->spawn(
            admitted_task(body_that(c.ending), runtime::Instant::max(), nullptr,
                          std::make_shared<RequestAdmission>(c.mutation, AdmissionState::Admitted),
                          std::move(sender), tasks.enter()));
        if (c.ending == Ending::NeverEnds) {
            runtime->block_on([]() -> runtime::Task<void> { co_await runtime::sleep_for(5ms); }());
            EXPECT_EQ(tasks.running(), 1u);
        } else {
            runtime->block_on(tasks.all_ended());
        }
        runtime.reset();
        EXPECT_EQ(tasks.running(), 0u);
        auto answer = receiver.try_receive();
        if (c.answer) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(record_of(*answer), *c.answer);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), runtime::TryReceiveError::Disconnected);
        }
    }
}

TEST(AdmittedTasks, AllEndedWaitsForEveryTaskEntered) {
    AdmittedTasks tasks;
    auto runtime = runtime::CompletionRuntime::create().value();
    std::vector<ReplyReceiver> replies;
    for (int i = 0; i < 3; ++i) {
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        replies.push_back(std::move(receiver));
        runtime->spawn(
            admitted_task(body_that(Ending::Answers), runtime::Instant::max(), nullptr,
                          std::make_shared<RequestAdmission>(true, AdmissionState::Admitted),
                          std::move(sender), tasks.enter()));
    }
    EXPECT_EQ(tasks.running(), 3u);
    runtime->block_on(tasks.all_ended());
    EXPECT_EQ(tasks.running(), 0u);
    for (ReplyReceiver& reply : replies)
        EXPECT_TRUE(reply.try_receive());
    // With nothing running it completes at once.
    runtime->block_on(tasks.all_ended());
}

}  // namespace
}  // namespace quorvelin::native::test
