// What a synchronous call answers when its deadline passes, against the test server's own
// record of what it received and applied, on both worker transports. The deadline passes
// while the job is queued behind a request the server holds, while the server holds the
// job's own reply, or in the middle of a 60 MiB SET's frame on a connection the server no
// longer reads. Failed is right only when nothing of the request reached the server;
// OutcomeUnknown only for a mutation of which something left. Each row is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"
#include "native_large/large_values.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/exports/request_inputs.hpp"

namespace quorvelin::native::test {
// Named, not anonymous: the tests of a directory are built as one unit.
namespace deadline_verdicts {

using namespace std::chrono_literals;
using testserver::Event;
using testserver::EventKind;
using testserver::Opcode;

constexpr std::size_t kLarge = std::size_t{60} << 20;
constexpr std::uint64_t kTimeoutMs = 250;
// A 60 MiB SET's own deadline leaves room to build its frame under a sanitizer first.
constexpr std::uint64_t kLargeTimeoutMs = 1000;

enum class Subject : std::uint8_t { Set, Delete, NamespaceCreate, Get };
enum class Stage : std::uint8_t {
    Queued,     // behind a request the server holds past the subject's deadline
    ReplyHeld,  // the server has read the subject and holds its reply
    MidFrame,   // a 60 MiB SET's frame stalls on a connection the server stopped reading
};

const char* name_of(Subject subject) {
    switch (subject) {
        case Subject::Set:
            return "SET";
        case Subject::Delete:
            return "DELETE";
        case Subject::NamespaceCreate:
            return "namespace create";
        default:
            return "GET";
    }
}

const char* name_of(Stage stage) {
    switch (stage) {
        case Stage::Queued:
            return "queued behind a held request";
        case Stage::ReplyHeld:
            return "reply held after the read";
        default:
            return "mid 60 MiB frame";
    }
}

Opcode opcode_of(Subject subject) {
    switch (subject) {
        case Subject::Set:
            return Opcode::Set;
        case Subject::Delete:
            return Opcode::Delete;
        case Subject::NamespaceCreate:
            return Opcode::NamespaceOpen;
        default:
            return Opcode::Get;
    }
}

// The export's code of an item subject.
std::uint32_t item_operation_of(Subject subject) {
    return subject == Subject::Set      ? QUORVELIN_OPERATION_SET
           : subject == Subject::Delete ? QUORVELIN_OPERATION_DELETE
                                        : QUORVELIN_OPERATION_GET;
}

struct ServerRecord {
    bool received = false;
    bool applied = false;
};

class DeadlineVerdicts : public NativeTransportTest {
  protected:
    Client client_with_timeout(std::uint64_t timeout_ms) {
        ConnectSettings settings = this->settings();
        settings.request_timeout_ms = timeout_ms;
        return connect(settings, GetParam());
    }

    std::uint64_t requests_seen() const {
        const auto requests = server_->log().of_kind(EventKind::Request);
        return requests.empty() ? 0 : requests.back().request_number;
    }

    bool is_subject(const Event& e, Opcode opcode, const Bytes& key, std::uint64_t seen) const {
        return e.kind == EventKind::Request && e.request_number > seen && e.opcode == opcode &&
               std::ranges::search(e.raw, key).size() == key.size();
    }

    void await_request(Opcode opcode, const Bytes& key, std::uint64_t seen) const {
        ASSERT_TRUE(server_->log().wait_for(
            [&](const Event& e) { return is_subject(e, opcode, key, seen); }, 20s));
    }

    testserver::Transport server_transport() const {
        return GetParam() == NativeTransport::TlsOverTcp ? testserver::Transport::Tcp
                                                         : testserver::Transport::Quic;
    }

    // Keeps the worker in a PING the server holds 200 ms, within the client's timeout: the
    // connection stays whole, and a lane free.
    void hold_worker(NativeClient& client) {
        server_->add_fault(testserver::RequestFault{.match = {.opcode = Opcode::Ping},
                                                    .delay_before_header = 200ms});
        const std::uint64_t seen = requests_seen();
        auto [sender, receiver] = runtime::make_reply_channel<NativeResult>();
        blocker_reply_.emplace(std::move(receiver));
        ASSERT_TRUE(client.job_sender.try_send(ping_job(std::move(sender))));
        job_queued(client);  // wakes a worker that lent its runtime out
        await_request(Opcode::Ping, {}, seen);
    }

    // The subject as its export makes it, with a deadline 50 ms away, which passes while
    // the job waits behind the held PING.
    Record call_queued(NativeClient& client, Subject subject, const Bytes& key,
                       const Bytes& value) {
        WorkerJob job{ShutdownJob{}};
        auto [sender, receiver] = runtime::make_reply_channel(client.reply_states.take());
        if (subject == Subject::NamespaceCreate) {
            job.payload = OpenNamespaceJob{.create_if_missing = true,
                                           .name = key,
                                           .policy = core::NamespacePolicy{},
                                           .reply = std::move(sender)};
        } else {
            const std::uint32_t operation = item_operation_of(subject);
            auto copied =
                copy_request_buffers(key.data(), key.size(), value.data(), value.size(),
                                     client.request_budget, key_copy_for(operation, true));
            EXPECT_TRUE(copied);
            if (!copied)
                return {};
            job.payload = ExecuteJob{
                .raw = true,
                .operation = operation,
                .input_reservation = std::move(copied->reservation),
                .key = {},
                .item_id = copied->item_id,
                .value = std::move(copied->value),
                .reply = std::move(sender),
                .set_options = {},
            };
        }
        return test::record_of(
            send_and_await(client, std::move(job), receiver, runtime::Clock::now() + 50ms));
    }

    // A synchronous 60 MiB SET of the same client, from a thread of its own, whose frame
    // stalls; the subject comes 150 ms later.
    void stall_worker(NativeClient& client) {
        blocker_ = std::jthread([this, &client] {
            const Bytes key = bytes_of("stalled-frame");
            const Bytes value = pseudo_random_bytes(kLarge, 7);
            blocker_answer_ = call(client, Subject::Set, key, value);
        });
        std::this_thread::sleep_for(150ms);
    }

    // Replaces the client's connection by one the server accepts and never reads.
    void stop_reading(NativeClient& client) {
        server_->add_fault(
            testserver::ConnectionFault{.transport = server_transport(), .stop_reading = true});
        Result reconnected(quorvelin_client_execute_raw(&client, QUORVELIN_OPERATION_RECONNECT,
                                                        nullptr, 0, nullptr, 0, 0, 0, 0));
        ASSERT_EQ(triple_of(reconnected), kDone) << data_text(reconnected.get());
    }

    Record call(NativeClient& client, Subject subject, const Bytes& key, const Bytes& value) {
        switch (subject) {
            case Subject::NamespaceCreate:
                return take_record(
                    quorvelin_client_namespace_open(&client, key.data(), key.size(), 1, 0, 0));
            default: {
                const std::uint32_t operation = item_operation_of(subject);
                return take_record(quorvelin_client_execute_raw(&client, operation, key.data(),
                                                                key.size(), value.data(),
                                                                value.size(), 0, 0, 0));
            }
        }
    }

    ServerRecord record_of_server(Subject subject, const Bytes& key, const Bytes& value,
                                  std::uint64_t seen) const {
        ServerRecord record;
        record.received =
            server_->log()
                .wait_for(
                    [&](const Event& e) { return is_subject(e, opcode_of(subject), key, seen); },
                    300ms)
                .has_value();
        testserver::Store& store = server_->store();
        const auto items = store.find_namespace(Bytes{});
        switch (subject) {
            case Subject::Set:
                if (items) {
                    const auto item = store.find_item(items->id, key);
                    record.applied = item && std::ranges::equal(item->value.view(), value);
                }
                break;
            case Subject::Delete:
                record.applied = items && !store.find_item(items->id, key).has_value();
                break;
            case Subject::NamespaceCreate:
                record.applied = store.find_namespace(key).has_value();
                break;
            default:
                break;
        }
        return record;
    }

    const char* transport_name() const {
        return GetParam() == NativeTransport::TlsOverTcp ? "TLS over TCP" : "QUIC";
    }

    std::optional<ReplyReceiver> blocker_reply_;
    std::jthread blocker_;
    Record blocker_answer_{};
};

TEST_P(DeadlineVerdicts, EachAnswerAgreesWithWhatTheServerReceivedAndApplied) {
    constexpr Subject kSubjects[] = {Subject::Set, Subject::Delete, Subject::NamespaceCreate,
                                     Subject::Get};
    constexpr Stage kStages[] = {Stage::Queued, Stage::ReplyHeld, Stage::MidFrame};
    int row = 0;
    for (const Stage stage : kStages) {
        for (const Subject subject : kSubjects) {
            SCOPED_TRACE(std::string(name_of(subject)) + ", " + name_of(stage));
            ++row;
            const bool large = stage == Stage::MidFrame && subject == Subject::Set;
            Client client = client_with_timeout(large ? kLargeTimeoutMs : kTimeoutMs);
            ASSERT_NE(client, nullptr);
            const Bytes key = bytes_of("row-" + std::to_string(row));
            const Bytes value = large ? pseudo_random_bytes(kLarge, row) : bytes_of("v");
            // Opens the client's namespace; a DELETE's item is there to delete. The open and
            // the SET share the short deadline: a loaded machine may need another try, which
            // is safe only when nothing left.
            Record prepared = call(*client, Subject::Set, key, bytes_of("before"));
            for (int tries = 1; tries < 5 && prepared.status == QUORVELIN_RESULT_STATUS_FAILED &&
                                prepared.category == QUORVELIN_ERROR_CATEGORY_TIMEOUT;
                 ++tries)
                prepared = call(*client, Subject::Set, key, bytes_of("before"));
            ASSERT_EQ(prepared, kCreatedRecord);
            switch (stage) {
                case Stage::Queued:
                    ASSERT_NO_FATAL_FAILURE(hold_worker(*client));
                    break;
                case Stage::ReplyHeld:
                    server_->add_fault(testserver::RequestFault{
                        .match = {.opcode = opcode_of(subject), .key = key},
                        .delay_before_header = 1000ms});
                    break;
                case Stage::MidFrame:
                    ASSERT_NO_FATAL_FAILURE(stop_reading(*client));
                    if (!large) {
                        ASSERT_NO_FATAL_FAILURE(stall_worker(*client));
                    }
                    break;
            }
            const std::uint64_t seen = requests_seen();
            const auto start = std::chrono::steady_clock::now();
            const Bytes sent = subject == Subject::Set ? value : Bytes{};
            const Record answer = stage == Stage::Queued ? call_queued(*client, subject, key, sent)
                                                         : call(*client, subject, key, sent);
            const double age_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            // The blocker ends; a job the worker wrongly starts late would reach the server now.
            if (blocker_reply_) {
                (void)blocker_reply_->receive_blocking();
                blocker_reply_.reset();
            }
            if (blocker_.joinable()) {
                blocker_.join();
                std::printf("(the 60 MiB SET ahead: \"%s\")\n", blocker_answer_.text.c_str());
            }
            const ServerRecord record = record_of_server(subject, key, value, seen);
            server_->clear_faults();
            client.reset();
            std::printf("| %s | %s | %s | status %u, \"%s\" | %.0f ms | %s, %s |\n",
                        transport_name(), name_of(subject), name_of(stage), answer.status,
                        answer.text.c_str(), age_ms, record.received ? "received" : "not received",
                        record.applied ? "applied" : "not applied");

            const bool mutation = subject != Subject::Get;
            const Triple triple{answer.status, answer.kind, answer.category};
            if (mutation && answer.status == QUORVELIN_RESULT_STATUS_FAILED) {
                EXPECT_FALSE(record.received) << "answered Failed, but the server received it";
                EXPECT_FALSE(record.applied) << "answered Failed, but the server applied it";
            }
            if (answer.status == QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN) {
                EXPECT_TRUE(mutation) << "a read answered an unknown outcome";
                // On a connection the server does not read, bytes left that it never logs.
                EXPECT_TRUE(record.received || stage == Stage::MidFrame)
                    << "unknown, yet nothing left";
            }
            if (answer.status <= QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME) {
                EXPECT_TRUE(record.received);
                EXPECT_EQ(record.applied, mutation);
            }
            // What each row answers now; behind the 60 MiB SET, which is cut at its own
            // earlier deadline, the subject may run, so any answer that agrees will do.
            const Triple kTimedOut{3, 0, 3};
            switch (stage) {
                case Stage::Queued:
                    EXPECT_EQ(triple, kTimedOut);
                    EXPECT_FALSE(record.received);
                    break;
                case Stage::ReplyHeld:
                    EXPECT_EQ(triple, mutation ? kAmbiguous : kTimedOut);
                    EXPECT_TRUE(record.received);
                    break;
                case Stage::MidFrame:
                    if (large) {
                        EXPECT_EQ(triple, kAmbiguous);
                    }
                    break;
            }
            if (triple == kAmbiguous) {
                EXPECT_NE(answer.text.find(" result is unknown after request transmission: "),
                          std::string::npos);
            }
            if (triple == kTimedOut) {
                EXPECT_EQ(answer.text.rfind("client operation timed out: ", 0), 0u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DeadlineVerdicts, kNativeTransports, NativeTransportName{});

}  // namespace deadline_verdicts
}  // namespace quorvelin::native::test
