#include "quorvelin/native/client/client_worker.hpp"

#include <chrono>
#include <cstdlib>
#include <format>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/transport_config.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/client_identity.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/native/client/admitted_tasks.hpp"
#include "quorvelin/native/client/job_deadline.hpp"
#include "quorvelin/native/client/runtime_turn.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"
#include "quorvelin/runtime/channel_errors.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/named_thread.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::native {

namespace {

constexpr std::string_view kWorkerPanicked = "native client worker panicked";

NativeResult worker_panicked_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL, kWorkerPanicked);
}

// Written only when it changed: callers read the word, and a store on every job would pull
// its line away from them each time.
void publish_connection_state(const core::ConnectedClient& client,
                              std::atomic<std::uint32_t>& state) {
    const auto current = static_cast<std::uint32_t>(client.core->status().state());
    constexpr std::uint32_t kClosed = QUORVELIN_CONNECTION_STATE_CLOSED;
    constexpr std::uint32_t kUnknown = QUORVELIN_CONNECTION_STATE_INVALID;
    const std::uint32_t published = current > kClosed ? kUnknown : current;
    if (state.load(std::memory_order_relaxed) != published)
        state.store(published, std::memory_order_release);
}

// A synchronous caller waits for this one result alone. One nobody waits for any more is
// dropped with everything it holds.
void deliver(ReplySender& reply, NativeResult&& result) {
    (void)reply.send_alone(std::move(result));
}

std::expected<core::ServerTrust, std::string> server_trust_of(const ClientWorkerConfig& config) {
    if ((config.verify_server & 1U) == 0)
        return core::server_trust::SkipVerification{};
    if (config.certificate.empty())
        return core::server_trust::System{};
    auto certificates = core::parse_certificate_input(config.certificate);
    if (!certificates)
        return std::unexpected(core::fmt_client_error(certificates.error()));
    return core::server_trust::Custom{std::move(*certificates)};
}

std::expected<std::optional<core::ClientIdentity>, std::string> client_identity_of(
    const ClientWorkerConfig& config) {
    if (config.client_certificate_chain.empty() && config.client_private_key.empty())
        return std::nullopt;
    auto chain = core::parse_certificate_input(config.client_certificate_chain);
    if (!chain)
        return std::unexpected(core::fmt_client_error(chain.error()));
    auto key = core::parse_private_key_input(config.client_private_key);
    if (!key)
        return std::unexpected(core::fmt_client_error(key.error()));
    auto identity = core::client_identity_from_parts(std::move(*chain), std::move(*key));
    if (!identity)
        return std::unexpected(core::fmt_client_error(identity.error()));
    return std::optional<core::ClientIdentity>(std::move(*identity));
}

std::expected<core::ClientOptions, std::string> client_options_of(ClientWorkerConfig& config) {
    auto trust = server_trust_of(config);
    if (!trust)
        return std::unexpected(std::move(trust.error()));
    auto identity = client_identity_of(config);
    if (!identity)
        return std::unexpected(std::move(identity.error()));

    core::ClientOptions options = core::default_client_options(config.endpoint, std::nullopt);
    options = core::options_with_alpn_profile(std::move(options), core::generated_alpn_profile());
    options = core::options_with_server_trust(std::move(options), std::move(*trust));
    options.timeouts = {.connect = config.connect_timeout, .request = config.request_timeout};
    options.retry.max_attempts = config.retry_attempts;
    options.max_in_flight = config.max_in_flight;
    options.max_in_flight_bytes = core::kMaxInFlightBytes;
    options.namespace_id.reset();
    core::ValueProtectionOptions& protection = options.value_protection;
    protection.compression = config.compression;
    if (config.client_keys) {
        // Without keys the profile keeps its default and the key context is the unprotected one.
        protection.client_keys = std::move(config.client_keys);
        protection.profile = config.profile;
        protection.encryption_profile_explicit = true;
    }
    if (config.keyring)
        options = core::options_with_keyring(std::move(options), std::move(*config.keyring));
    if (*identity)
        options = core::options_with_client_identity(std::move(options), std::move(**identity));
    return options;
}

// --- the job loop ------------------------------------------------------------------------

// Asynchronous jobs run side by side where the connection carries many requests at once
// (QUIC, pipelined TLS), and in turn where it carries one.
template <class Runtime>
bool spawns_admitted_jobs(bool pipelined) {
    return std::is_same_v<Runtime, runtime::CompletionRuntime> || pipelined;
}

// Runs inside the worker's one long-lived task: work it spawns is scheduled locally, with
// no wake of the runtime from outside.
template <class Runtime>
class JobRunner {
  public:
    JobRunner(Runtime& runtime, const core::ConnectedClient& client,
              std::atomic<std::uint32_t>& state, bool pipelined)
        : runtime_(runtime),
          client_(client),
          state_(state),
          spawns_(spawns_admitted_jobs<Runtime>(pipelined)) {}

    // Synchronous kinds: the sender of the caller's record; null for every other kind.
    static ReplySender* synchronous_reply(WorkerJob& job) noexcept {
        return std::visit(
            []<class Payload>(Payload& payload) -> ReplySender* {
                if constexpr (kSynchronous<Payload>)
                    return &payload.reply;
                else
                    return nullptr;
            },
            job.payload);
    }

    // The body of a job synchronous_reply answered for.
    JobTask<NativeResult> synchronous_body(WorkerJob& job) {
        return std::visit(
            [this]<class Payload>(Payload& payload) -> JobTask<NativeResult> {
                if constexpr (kSynchronous<Payload>)
                    return body(payload);
                else
                    std::unreachable();
            },
            job.payload);
    }

    // Whose requests the job's own are, for the verdict at its deadline.
    static JobRequests requests_of(const WorkerJob& job) noexcept {
        return std::visit(
            []<class Payload>(const Payload&) {
                return kNamespaceJob<Payload> ? JobRequests::Namespace : JobRequests::Item;
            },
            job.payload);
    }

    // The verdict on a body its deadline cut short.
    template <class T>
    NativeResult end_at_deadline(runtime::detail::DeadlineRace<T>& race, JobRequests requests) {
        return native::end_at_deadline(*client_.core, race, requests);
    }

    // A synchronous body raced against its caller's deadline, so that none outlives the wait
    // for its reply and none starts past it: its end, the verdict at the deadline, or the
    // panic record of a fault. The state word is refreshed before the verdict goes out.
    // The worker and an inline caller both run synchronous jobs through here.
    // Each verdict goes straight into the task's result: a record moved through a local
    // costs every call a move and a destruction.
    runtime::Task<NativeResult> synchronous_verdict(WorkerJob& job) {
        try {
            auto race = runtime::deadline_race(job.deadline, synchronous_body(job));
            auto finished = co_await race;
            if (finished) {
                publish_connection_state(client_, state_);
                co_return std::move(*finished);
            }
            NativeResult verdict = end_at_deadline(race, requests_of(job));
            publish_connection_state(client_, state_);
            co_return verdict;
        } catch (...) {
        }
        publish_connection_state(client_, state_);
        co_return worker_panicked_result();
    }

    Runtime& runtime() noexcept { return runtime_; }
    // Nothing of the worker's own left on the runtime (a reconnect, a lane closing), the
    // connection's own driver aside: nobody need drive it until the next job or timer.
    bool idle() const noexcept { return runtime_.foreground_tasks() == 0; }

    runtime::Task<void> scoped(ScopedExecuteJob& job) {
        if (!job.reply.claim())
            co_return;
        std::expected<NativeResult, core::ClientError> outcome =
            std::unexpected(core::configuration_error("operation", kWorkerPanicked));
        try {
            auto race = runtime::deadline_race(deadline_, scoped_execute_job(client_, job));
            auto finished = co_await race;
            if (finished)
                outcome = std::move(*finished);
            else
                outcome = end_at_deadline(race, JobRequests::Item);
        } catch (...) {
            outcome = std::unexpected(core::configuration_error("operation", kWorkerPanicked));
        }
        NativeResult result =
            outcome ? std::move(*outcome) : client_error_result(std::move(outcome.error()));
        publish_connection_state(client_, state_);
        deliver(job.reply, std::move(result));
    }

    // Asynchronous kinds where they run side by side: admitted and spawned here, with no
    // task of the loop's own. False for every other kind.
    bool spawned(WorkerJob& job) {
        if (spawns_) {
            return std::visit(
                [this, &job]<class Payload>(Payload& payload) {
                    if constexpr (kAsynchronous<Payload>)
                        return spawn_admitted(payload, job.deadline);
                    else
                        return false;
                },
                job.payload);
        }
        return false;
    }

    // The asynchronous jobs queued behind one just spawned: taken under one lock, as a
    // caller woken by a batch of replies submits a batch of requests, and spawned in turn.
    // The first job of another kind stays queued for the loop, and so does everything once
    // the stop flag is up.
    void spawn_queued(JobReceiver& jobs, const std::atomic<bool>& stop) {
        if (spawns_) {
            jobs.take_queued_while(queued_, [&stop](const WorkerJob& job) {
                return spawnable(job) && !stop.load(std::memory_order_acquire);
            });
            for (; !queued_.empty(); queued_.pop_front())
                (void)spawned(queued_.front());
        }
    }

    // Asynchronous kinds on a connection that carries one request at a time: run in turn.
    template <class Job>
    runtime::Task<void> asynchronous(Job& job) {
        if (!admitted(job))
            co_return;
        try {
            co_await admitted_task(admitted_job_body(client_, job), deadline_, client_.core,
                                   std::move(job.admission), std::move(job.reply));
        } catch (...) {
            // no reply: the request reads its channel closed
        }
    }

    // Completes once the spawned admitted jobs have ended, each by its own deadline.
    runtime::Task<void> admitted_ended() const { return admitted_tasks_.all_ended(); }
    std::size_t admitted_running() const noexcept { return admitted_tasks_.running(); }

    // The job's own task, or none for Shutdown: the loop then ends. Never for a synchronous
    // kind, which the loop races itself.
    std::optional<runtime::Task<void>> run(WorkerJob& job) {
        if (std::holds_alternative<ShutdownJob>(job.payload))
            return std::nullopt;
        deadline_ = job.deadline;
        return std::visit(
            [this]<class Payload>(Payload& payload) -> runtime::Task<void> {
                if constexpr (kSynchronous<Payload>)
                    std::unreachable();
                else
                    return step(payload);
            },
            job.payload);
    }

  private:
    template <class Payload>
    static constexpr bool kAsynchronous = std::is_same_v<Payload, AsyncExecuteJob> ||
                                          std::is_same_v<Payload, AsyncStructuredFieldsJob>;

    static bool spawnable(const WorkerJob& job) noexcept {
        return std::visit([]<class Payload>(const Payload&) { return kAsynchronous<Payload>; },
                          job.payload);
    }

    // Admitted by compare-and-swap at pick-up; a withdrawn one is dropped here unrun, with
    // its admission and reservation, then its reply sender.
    template <class Job>
    static bool admitted(Job& job) {
        if (job.admission->transition(AdmissionState::Queued, AdmissionState::Admitted))
            return true;
        drop_unrun(job);
        return false;
    }

    template <class Job>
    bool spawn_admitted(Job& job, runtime::Instant deadline) {
        if (admitted(job)) {
            runtime_.spawn(admitted_task(admitted_job_body(client_, job), deadline, client_.core,
                                         std::move(job.admission), std::move(job.reply),
                                         admitted_tasks_.enter()));
        }
        return true;
    }

    template <class Payload>
    static constexpr bool kSynchronous =
        std::is_same_v<Payload, ExecuteJob> || std::is_same_v<Payload, StructuredFieldsJob> ||
        std::is_same_v<Payload, OpenNamespaceJob> ||
        std::is_same_v<Payload, UpdateNamespacePolicyJob> ||
        std::is_same_v<Payload, DeleteNamespaceJob>;

    template <class Payload>
    static constexpr bool kNamespaceJob = std::is_same_v<Payload, OpenNamespaceJob> ||
                                          std::is_same_v<Payload, UpdateNamespacePolicyJob> ||
                                          std::is_same_v<Payload, DeleteNamespaceJob>;

    JobTask<NativeResult> body(ExecuteJob& job) { return execute_job(client_, job); }
    JobTask<NativeResult> body(StructuredFieldsJob& job) {
        return structured_fields_job(client_, job);
    }
    JobTask<NativeResult> body(OpenNamespaceJob& job) { return namespace_open_job(client_, job); }
    JobTask<NativeResult> body(UpdateNamespacePolicyJob& job) {
        return namespace_policy_update_job(client_, job);
    }
    JobTask<NativeResult> body(DeleteNamespaceJob& job) {
        return namespace_delete_job(client_, job);
    }

    runtime::Task<void> step(ScopedExecuteJob& job) { return scoped(job); }
    runtime::Task<void> step(AsyncExecuteJob& job) { return asynchronous(job); }
    runtime::Task<void> step(AsyncStructuredFieldsJob& job) { return asynchronous(job); }
    static runtime::Task<void> step(ShutdownJob&) { co_return; }

    Runtime& runtime_;
    const core::ConnectedClient& client_;
    std::atomic<std::uint32_t>& state_;
    bool spawns_;
    AdmittedTasks admitted_tasks_;
    runtime::JobBatch<WorkerJob> queued_;  // kept empty between batches, its ring reused
    runtime::Instant deadline_ = runtime::Instant::max();  // of the job being run
};

enum class LoopEnd : bool { Stopped, Idle };

// The next job into `into`; false once the queue is closed and empty.
runtime::Task<bool> next_job(JobReceiver& jobs, std::optional<WorkerJob>& into) {
    co_return co_await jobs.receive_into(into);
}

// Every wait sleeps at once: for the next job, and for the server within a job. With
// `until_idle` the loop also ends once nothing is queued and nothing of its own is left on
// the runtime, for the worker to lend the runtime out.
template <class Runtime>
runtime::Task<LoopEnd> job_loop(JobRunner<Runtime>& runner, JobReceiver& jobs,
                                const std::atomic<bool>& stop, bool until_idle,
                                std::optional<WorkerJob> first = std::nullopt) {
    while (!stop.load(std::memory_order_acquire)) {
        // Run where the queue hands it over, not moved on again.
        std::optional<WorkerJob> job = std::exchange(first, std::nullopt);
        if (!job && until_idle) {
            auto queued = jobs.try_receive();
            if (queued)
                job.emplace(std::move(*queued));
            else if (queued.error() == runtime::TryReceiveError::Empty && runner.idle())
                co_return LoopEnd::Idle;
        }
        if (!job && until_idle && runner.admitted_running() > 0) {
            // Lends the runtime out again as soon as its requests have ended, unless a job
            // comes first (a job taken as the race ends goes back to the queue's front).
            const auto raced = co_await runtime::race(next_job(jobs, job), runner.admitted_ended());
            if (!job) {
                if (raced.index() == 0)
                    co_return LoopEnd::Stopped;
                continue;
            }
        }
        if (!job && !co_await jobs.receive_into(job))
            co_return LoopEnd::Stopped;
        if (runner.spawned(*job)) {
            runner.spawn_queued(jobs, stop);
            continue;
        }
        if (ReplySender* reply = runner.synchronous_reply(*job)) {
            // A caller that gave up first has answered that nothing was sent.
            if (!reply->claim())
                continue;
            deliver(*reply, co_await runner.synchronous_verdict(*job));
            continue;
        }
        auto step = runner.run(*job);
        if (!step)
            co_return LoopEnd::Stopped;
        co_await std::move(*step);
    }
    co_return LoopEnd::Stopped;
}

// Serves the queue on the worker's thread; an admitted request may have left, so it runs to
// its answer (at the latest at its deadline), never cut short by the stop.
template <class Runtime>
void serve_jobs(Runtime& runtime, const core::ConnectedClient& client, JobReceiver& jobs,
                const std::atomic<bool>& stop, std::atomic<std::uint32_t>& state, bool pipelined) {
    JobRunner<Runtime> runner(runtime, client, state, pipelined);
    runtime.block_on(job_loop(runner, jobs, stop, false));
    if (spawns_admitted_jobs<Runtime>(pipelined))
        runtime.block_on(runner.admitted_ended());
}

// --- a TLS over TCP client ------------------------------------------------------------------

// The dropped connections' closes leave before the runtime goes, or the server would hold
// them until its own timeouts.
template <class Runtime>
void wind_down(std::unique_ptr<Runtime> runtime) {
    runtime->wind_down(
        runtime::saturating_deadline(runtime::Clock::now(), core::CLOSE_ON_FREE_BOUND));
}

// Everything a lent client's jobs run on. Callers borrow it through the turn from the
// connect on; the worker, once one is started, owns it, and the last owner closes it.
struct LentClient {
    LentClient(std::unique_ptr<runtime::ReadinessRuntime> made, core::ConnectedClient client,
               JobReceiver receiver, StopFlag stop_flag, StateWord state_word,
               bool pipelined_requests, bool timers_of_its_own)
        : runtime(std::move(made)),
          connected(std::move(client)),
          jobs(std::move(receiver)),
          stop(std::move(stop_flag)),
          state(std::move(state_word)),
          pipelined(pipelined_requests),
          timed(timers_of_its_own) {
        runner.emplace(*runtime, *connected, *state, pipelined);
    }
    LentClient(const LentClient&) = delete;
    LentClient& operator=(const LentClient&) = delete;
    ~LentClient() {
        runner.reset();
        connected.reset();
        wind_down(std::move(runtime));
    }

    // When the runtime next needs driving with nobody on it; never for a runtime whose
    // connection nothing drives between requests (TLS over TCP: the server's close shows
    // at the next request).
    std::optional<runtime::Instant> due() const noexcept {
        return timed ? runtime->next_due() : std::nullopt;
    }

    std::unique_ptr<runtime::ReadinessRuntime> runtime;
    std::optional<core::ConnectedClient> connected;
    JobReceiver jobs;
    StopFlag stop;
    StateWord state;
    bool pipelined;
    bool timed;
    std::optional<JobRunner<runtime::ReadinessRuntime>> runner;
};

// No thread sleeps on a lent runtime to give its kept frames back once idle: the caller does
// at the end of its turn, unless calls come steadily.
NativeResult run_lent(void* client, WorkerJob& job, RuntimeTurn::TurnEnd& end) {
    auto& lent = *static_cast<LentClient*>(client);
    auto& runner = *lent.runner;
    NativeResult result =
        lent.runtime->block_on_made([&runner, &job] { return runner.synchronous_verdict(job); });
    end.left_work = !runner.idle();
    if (!end.left_work) {
        end.due = lent.due();
        lent.runtime->release_frames_unless_steady();
    }
    return result;
}

// One round of the lent runtime's own work: its I/O looked at once, its due timers fired and
// what they woke run.
runtime::Task<void> due_round() {
    co_await runtime::io_turn();
    co_await runtime::io_turn();
}

// The worker of a lent client starts asleep with the runtime lent, since whatever started it
// queued a job, left work behind or set a timer; it takes the runtime back for as long as it
// has work, and for a round at each timer's time that nobody else drives. Nobody drives the
// runtime while it is lent and unused: what arrives meanwhile waits in the socket.
void serve_lent(LentClient& lent, RuntimeTurn& turn) {
    auto& runner = *lent.runner;
    for (;;) {
        RuntimeTurn::Woken woken = turn.sleep_until_needed(lent.jobs);
        std::unique_lock hold(turn.mutex(), std::defer_lock);
        if (woken.timers_due)
            hold = std::unique_lock(turn.mutex(), std::adopt_lock);
        else
            hold.lock();
        turn.take_back();
        if (woken.timers_due)
            lent.runtime->block_on(due_round());
        const LoopEnd end = lent.runtime->block_on(
            job_loop(runner, lent.jobs, *lent.stop, true, std::move(woken.job)));
        if (end == LoopEnd::Stopped)
            break;
        turn.plan(lent.due());
        turn.lend(&run_lent, &lent);
    }
    if (lent.pipelined)
        lent.runtime->block_on(runner.admitted_ended());
}

// Starts the worker of `lent`, or drops the jobs queued for it (their callers read the
// queue closed) when no thread can be started.
std::optional<runtime::NamedThread> start_lent_worker(std::shared_ptr<LentClient>& lent,
                                                      RuntimeTurn& turn) {
    // The turn outlives the worker: the client joins the worker before it drops the turn.
    auto thread =
        runtime::NamedThread::start(CLIENT_WORKER_THREAD_NAME, [lent, turn = &turn]() mutable {
            serve_lent(*lent, *turn);
            lent.reset();
        });
    if (thread)
        return std::move(*thread);
    while (lent->jobs.try_receive()) {
    }
    return std::nullopt;
}

// --- the worker thread ---------------------------------------------------------------------

void connect_and_serve(std::unique_ptr<runtime::CompletionRuntime> runtime, JobReceiver& jobs,
                       ConnectReportSender& report, ClientWorkerConfig& config,
                       const std::atomic<bool>& stop, std::atomic<std::uint32_t>& state) {
    {
        auto options = client_options_of(config);
        if (!options) {
            (void)report.send(std::unexpected(std::move(options.error())));
            return;
        }
        auto connected = runtime->block_on(core::connect_client(
            std::make_shared<core::QuicCompletionTransport>(core::quic_engine_from_environment()),
            std::move(*options)));
        if (!connected) {
            (void)report.send(std::unexpected(core::fmt_client_error(connected.error())));
            return;
        }
        publish_connection_state(*connected, state);
        if (!report.send(core::value_codec_request_budget(connected->key_context->codec)))
            return;
        // Its datagram pump and engine are tasks of their own for the connection's life: the
        // runtime is never idle, and is never lent.
        serve_jobs(*runtime, *connected, jobs, stop, state, false);
    }
    // What is left is the runtime's own (the connection's driver, lanes closing); admitted
    // requests have answered by now.
    wind_down(std::move(runtime));
}

template <class Runtime>
std::expected<std::unique_ptr<Runtime>, std::string> create_runtime(std::string_view name) {
    auto created = Runtime::create();
    if (!created)
        return std::unexpected(
            std::format("failed to create the {} runtime: {}", name, created.error().message()));
    return std::move(*created);
}

}  // namespace

void worker_job_loop(runtime::ReadinessRuntime& runtime, const core::ConnectedClient& client,
                     JobReceiver& jobs, const std::atomic<bool>& stop,
                     std::atomic<std::uint32_t>& state) {
    serve_jobs(runtime, client, jobs, stop, state, false);
}

void worker_job_loop(runtime::CompletionRuntime& runtime, const core::ConnectedClient& client,
                     JobReceiver& jobs, const std::atomic<bool>& stop,
                     std::atomic<std::uint32_t>& state) {
    serve_jobs(runtime, client, jobs, stop, state, false);
}

void client_worker_main(JobReceiver jobs, ConnectReportSender report, ClientWorkerConfig config,
                        StopFlag stop, StateWord state) {
    auto runtime = create_runtime<runtime::CompletionRuntime>("completion");
    if (!runtime) {
        (void)report.send(std::unexpected(std::move(runtime.error())));
        return;
    }
    connect_and_serve(std::move(*runtime), jobs, report, config, *stop, *state);
}

namespace {

// The transport a lent client connects with, and how its connection runs.
struct LentTransport {
    std::shared_ptr<const core::Transport> transport;
    bool pipelined = false;  // carries many requests at once
    bool timed = false;      // has timers of its own to drive between requests
};

LentTransport lent_transport(const ClientWorkerConfig& config) {
    if (config.use_tls_over_tcp == 1)
        return {std::make_shared<core::TlsOverTcpTransport>(config.tls_pipelined),
                config.tls_pipelined, false};
    return {std::make_shared<core::QuicReadinessTransport>(core::quic_engine_from_environment()),
            true, true};
}

// Connects on the caller's thread and lends the connected client's runtime out from there.
// The handshake's allocations then land in the caller's heap, where each connect reuses what
// the last one freed (a worker connecting in a heap of its own keeps its handshake's
// high-water mark, about 60 KiB per idle client). A TLS over TCP client starts its worker only
// once one is needed, so an idle one has no thread, stack or arena of its own; a QUIC one
// starts it at once, for its connection's timers. Both run on the readiness runtime, which
// any thread may drive in turn (a ring's receive completes through the thread that submitted
// it, which would have to wake for every datagram a caller waits for).
std::expected<std::unique_ptr<NativeClient>, std::string> connect_lent(ClientWorkerConfig config) {
    auto runtime = create_runtime<runtime::ReadinessRuntime>("readiness");
    if (!runtime)
        return std::unexpected(std::move(runtime.error()));
    const LentTransport how = lent_transport(config);
    // A connected client's connection closes before the runtime goes; a failed connect leaves
    // nothing to close, and its runtime goes at once.
    auto state =
        std::make_shared<std::atomic<std::uint32_t>>(QUORVELIN_CONNECTION_STATE_RECONNECTING);
    std::optional<core::ConnectedClient> connected;
    try {
        auto options = client_options_of(config);
        if (!options)
            return std::unexpected(std::move(options.error()));
        auto outcome =
            (*runtime)->block_on(core::connect_client(how.transport, std::move(*options)));
        if (!outcome)
            return std::unexpected(core::fmt_client_error(outcome.error()));
        connected = std::move(*outcome);
    } catch (...) {
        return std::unexpected(std::format("client worker stopped before connection completed: {}",
                                           runtime::fmt_channel_error(runtime::ReceiveError{})));
    }
    publish_connection_state(*connected, *state);
    auto budget = core::value_codec_request_budget(connected->key_context->codec);

    auto [sender, receiver] = runtime::make_job_queue<WorkerJob>(WORKER_QUEUE_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto lent =
        std::make_shared<LentClient>(std::move(*runtime), std::move(*connected),
                                     std::move(receiver), stop, state, how.pipelined, how.timed);
    const std::optional<runtime::Instant> due = lent->due();
    LentClient* const lent_out = lent.get();
    auto turn = std::make_shared<RuntimeTurn>();
    turn->lend_until_needed(&run_lent, lent_out,
                            [lent = std::move(lent), turn = turn.get()]() mutable {
                                return start_lent_worker(lent, *turn);
                            });
    // Dropping the turn unstarted closes the connection.
    if (how.timed && !turn->start_worker_now(due))
        return std::unexpected("failed to start client worker");
    auto client =
        std::make_unique<NativeClient>(std::nullopt, std::move(sender), std::move(budget),
                                       std::move(stop), std::move(state), config.request_timeout);
    client->runtime_turn = std::move(turn);
    return client;
}

// Whether a client connects on its caller's thread and lends its runtime out. QUIC on
// OpenSSL's engine stays on the completion runtime, every call handed to its worker (lent, its
// connection missed keep-alives and kept the runtime the worker's for seconds in the
// inline-calls table), and so does any QUIC client with QUORVELIN_QUIC_RUNTIME=completion.
bool lends_runtime(const ClientWorkerConfig& config) {
    if (config.use_tls_over_tcp == 1)
        return true;
    const char* chosen = std::getenv("QUORVELIN_QUIC_RUNTIME");
    return core::quic_engine_from_environment() == core::QuicEngineKind::Ngtcp2 &&
           (chosen == nullptr || std::string_view(chosen) != "completion");
}

}  // namespace

std::expected<std::unique_ptr<NativeClient>, std::string> spawn_client_worker(
    ClientWorkerConfig config) {
    if (lends_runtime(config))
        return connect_lent(std::move(config));
    auto [sender, receiver] = runtime::make_job_queue<WorkerJob>(WORKER_QUEUE_CAPACITY);
    auto [report_sender, report_receiver] = runtime::make_reply_channel<ConnectReport>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto state =
        std::make_shared<std::atomic<std::uint32_t>>(QUORVELIN_CONNECTION_STATE_RECONNECTING);
    const core::TimeoutDuration request_timeout = config.request_timeout;

    auto thread = runtime::NamedThread::start(
        CLIENT_WORKER_THREAD_NAME, [jobs = std::move(receiver), report = std::move(report_sender),
                                    config = std::move(config), stop, state]() mutable {
            client_worker_main(std::move(jobs), std::move(report), std::move(config),
                               std::move(stop), std::move(state));
        });
    if (!thread)
        return std::unexpected(
            std::format("failed to start client worker: {}", thread.error().message()));

    auto report = report_receiver.receive_blocking();
    if (report && *report) {
        return std::make_unique<NativeClient>(std::move(*thread), std::move(sender),
                                              std::move(**report), std::move(stop),
                                              std::move(state), request_timeout);
    }
    // The worker has ended or is ending; a fault it ended with has nothing to add.
    (void)thread->join();
    if (!report)
        return std::unexpected(std::format("client worker stopped before connection completed: {}",
                                           runtime::fmt_channel_error(report.error())));
    return std::unexpected(std::move(report->error()));
}

}  // namespace quorvelin::native
