// get, set and delete through the exports against the in-process test server, where
// faults and other namespace numbering can be scripted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "e2e/idle_ends.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/scripting/python_client.hpp"
#include "scripting/python_test_support.hpp"

namespace quorvelin::scripting::test {
namespace {

namespace ts = testserver;
using Bytes = std::vector<std::uint8_t>;

// "k" as a canonical text key, and a small CBOR map {"a": 1}.
const Bytes kKey{0x61, 'k'};
const Bytes kValue{0xA1, 0x61, 'a', 0x01};

class PythonOperations : public ScriptingHostServer {
  protected:
    Result get(QuorvelinPythonClient* client, const Bytes& key = kKey) {
        return Result(quorvelin_python_get(client, key.data(), key.size()));
    }
    Result set(QuorvelinPythonClient* client, const Bytes& key = kKey,
               const Bytes& value = kValue) {
        return Result(
            quorvelin_python_set(client, key.data(), key.size(), value.data(), value.size()));
    }
    Result remove(QuorvelinPythonClient* client, const Bytes& key = kKey) {
        return Result(quorvelin_python_delete(client, key.data(), key.size()));
    }

    // A client as quorvelin_python_connect makes one, but for a request timeout that a loaded
    // machine running sanitizers cannot miss with tens of MiB to seal and send.
    Client connected_patiently() {
        auto endpoint = core::endpoint_from_socket_address(
            runtime::SocketAddress::ipv4_loopback(server_->quic_port()), "localhost");
        EXPECT_TRUE(endpoint);
        core::ClientOptions options =
            scripting_host_options(*endpoint, core::derive_client_keys(scripting_host_root_key()));
        options.timeouts.request = core::TimeoutDuration{60, 0};
        auto created = runtime::ReadinessRuntime::create();
        EXPECT_TRUE(created);
        auto connected = (*created)->block_on(core::connect_client(
            std::make_shared<core::QuicReadinessTransport>(core::quic_engine_from_environment()),
            std::move(options)));
        EXPECT_TRUE(connected) << (connected ? "" : core::fmt_client_error(connected.error()));
        if (!connected)
            return nullptr;
        auto client = std::make_unique<QuorvelinPythonClient>();
        client->runtime = std::move(*created);
        client->client_core = std::move(connected->core);
        client->key_context = std::move(connected->key_context);
        return Client(client.release());
    }

    std::vector<ts::Opcode> opcodes() const {
        std::vector<ts::Opcode> seen;
        for (const ts::Event& event : server_->log().of_kind(ts::EventKind::Request)) {
            seen.push_back(*event.opcode);
        }
        return seen;
    }
};

TEST_F(PythonOperations, EveryOutcomeKindOfAHealthyServer) {
    Client client = connected();
    struct Step {
        Result result;
        std::uint32_t kind;
        Bytes data;
    };
    const Step steps[] = {
        {get(client.get()), QUORVELIN_RESULT_KIND_NOT_FOUND, {}},
        {set(client.get()), QUORVELIN_RESULT_KIND_CREATED, {}},
        {get(client.get()), QUORVELIN_RESULT_KIND_VALUE, kValue},
        {set(client.get()), QUORVELIN_RESULT_KIND_REPLACED, {}},
        {remove(client.get()), QUORVELIN_RESULT_KIND_DELETED, {}},
        {remove(client.get()), QUORVELIN_RESULT_KIND_DELETE_NOT_FOUND, {}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(quorvelin_python_result_kind(step.result.get()), step.kind)
            << data_text(step.result.get());
        EXPECT_EQ(data_bytes(step.result.get()), step.data);
    }
    // The namespace is opened once, by the first call; every call then sends one request.
    EXPECT_EQ(opcodes(), (std::vector<ts::Opcode>{ts::Opcode::NamespaceOpen, ts::Opcode::Get,
                                                  ts::Opcode::Set, ts::Opcode::Get, ts::Opcode::Set,
                                                  ts::Opcode::Delete, ts::Opcode::Delete}));
    // Stored unprotected and uncompressed, as a structured value in namespace 1.
    const auto stored_namespace = server_->store().find_namespace({});
    ASSERT_TRUE(stored_namespace);
    EXPECT_EQ(stored_namespace->id, 1u);
}

TEST_F(PythonOperations, FailuresMapToTheirKindsAndLeaveTheClientUsable) {
    Client client = connected();
    ASSERT_EQ(quorvelin_python_result_kind(set(client.get()).get()), QUORVELIN_RESULT_KIND_CREATED);

    server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::Set},
                                        .status = 0x05 /* NotStored */,
                                        .apply_mutation = false});
    Result not_stored = set(client.get());
    EXPECT_EQ(quorvelin_python_result_kind(not_stored.get()), QUORVELIN_RESULT_KIND_NOT_STORED);

    server_->add_fault(ts::RequestFault{
        .match = {.opcode = ts::Opcode::Set}, .status = 0x02 /* Created */, .payload = Bytes{1}});
    Result unknown = set(client.get());
    EXPECT_EQ(quorvelin_python_result_kind(unknown.get()), QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN);
    EXPECT_EQ(data_text(unknown.get()).find("SET success responses must have an empty payload") !=
                  std::string::npos,
              true)
        << data_text(unknown.get());

    server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::Get},
                                        .status = 0x83 /* Overloaded */,
                                        .payload = Bytes{'b', 'u', 's', 'y'}});
    Result overloaded = get(client.get());
    EXPECT_EQ(quorvelin_python_result_kind(overloaded.get()),
              QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED);

    Result bad_key = get(client.get(), Bytes{});
    EXPECT_EQ(quorvelin_python_result_kind(bad_key.get()), QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(data_text(bad_key.get()), "key transformation failed: canonical key is truncated");

    // Still usable: the item written first is there.
    Result found = get(client.get());
    EXPECT_EQ(quorvelin_python_result_kind(found.get()), QUORVELIN_RESULT_KIND_VALUE);
    EXPECT_EQ(data_bytes(found.get()), kValue);
}

TEST_F(PythonOperations, TheLargestValueIsStoredAsFirstOrLaterCall) {
    // One CBOR byte string: its decoded copy, its re-encoded payload and the envelope share
    // the client's budget while it seals; the caller's bytes are not counted.
    constexpr std::size_t kLargest = 22'369'628;
    const auto byte_string = [](std::size_t length) {
        const std::size_t content = length - 5;
        Bytes document{0x5A, static_cast<std::uint8_t>(content >> 24),
                       static_cast<std::uint8_t>(content >> 16),
                       static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content)};
        document.resize(length, 0x33);
        return document;
    };
    const Bytes other_key{0x61, 'o'};
    for (const bool first_call : {true, false}) {
        SCOPED_TRACE(first_call ? "first call" : "later call");
        Client client = connected_patiently();
        ASSERT_NE(client, nullptr);
        if (!first_call) {
            EXPECT_EQ(quorvelin_python_result_kind(get(client.get(), other_key).get()),
                      QUORVELIN_RESULT_KIND_NOT_FOUND);
        }
        const Bytes value = byte_string(kLargest);
        Result stored = set(client.get(), kKey, value);
        const std::uint32_t kind = quorvelin_python_result_kind(stored.get());
        EXPECT_TRUE(kind == QUORVELIN_RESULT_KIND_CREATED || kind == QUORVELIN_RESULT_KIND_REPLACED)
            << kind << " " << data_text(stored.get());
        Result found = get(client.get());
        EXPECT_EQ(quorvelin_python_result_kind(found.get()), QUORVELIN_RESULT_KIND_VALUE);
        EXPECT_TRUE(data_bytes(found.get()) == value);

        Result refused = set(client.get(), kKey, byte_string(kLargest + 1));
        EXPECT_EQ(quorvelin_python_result_kind(refused.get()),
                  QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED);
        EXPECT_TRUE(data_text(refused.get())
                        .starts_with("value transformation failed: EnvelopeBytes limit 67108883 "
                                     "exceeded by "))
            << data_text(refused.get());
        EXPECT_EQ(client->client_core->request_budget()->reserved(), 0u);
    }
}

TEST_F(PythonOperations, SizeLimitsAreResourceExhaustedAndOversizedLengthsAreNeverRead) {
    Client client = connected();
    // A byte string of 64 MiB: its CBOR is over the structured decoder's byte limit.
    Bytes big{0x5A, 0x04, 0x00, 0x00, 0x00};
    big.resize(big.size() + (std::size_t{64} << 20));
    Result too_big = set(client.get(), kKey, big);
    EXPECT_EQ(quorvelin_python_result_kind(too_big.get()),
              QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED);
    EXPECT_TRUE(data_text(too_big.get()).starts_with("value transformation failed: "))
        << data_text(too_big.get());

    // Lengths no buffer has: refused by their size alone, the value as a limit.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    const std::uint8_t byte[] = {0x01};
    Result huge_value(quorvelin_python_set(client.get(), kKey.data(), kKey.size(), byte, kHuge));
    EXPECT_EQ(quorvelin_python_result_kind(huge_value.get()),
              QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED);
    EXPECT_EQ(data_text(huge_value.get()),
              core::fmt_client_error(core::client_error_from_value_error(
                  core::value_errors::Structured{value::structured_value_errors::ResourceLimit{
                      value::StructuredValueLimitKind::Bytes, 67'108'864, kHuge}})));
    const std::string key_too_large = core::fmt_client_error(
        core::client_error_from_key_error(core::key_errors::TooLarge{kHuge, 1'048'576}));
    const Result huge_keys[] = {
        Result(quorvelin_python_get(client.get(), byte, kHuge)),
        Result(quorvelin_python_set(client.get(), byte, kHuge, kValue.data(), kValue.size())),
        Result(quorvelin_python_delete(client.get(), byte, kHuge)),
    };
    for (const Result& result : huge_keys) {
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_ERROR);
        EXPECT_EQ(data_text(result.get()), key_too_large);
    }

    EXPECT_EQ(quorvelin_python_result_kind(get(client.get()).get()),
              QUORVELIN_RESULT_KIND_NOT_FOUND);
    EXPECT_EQ(opcodes(), (std::vector<ts::Opcode>{ts::Opcode::NamespaceOpen, ts::Opcode::Get}));
}

TEST_F(PythonOperations, ANamespaceOtherThanOneRefusesEveryOperationWithoutSendingIt) {
    server_->stop();
    ts::ServerOptions options;
    options.first_namespace_id = 7;
    start(std::move(options));
    Client client = connected();
    const std::string text = "server selected namespace 7, expected Vesk 0 namespace 1";
    const Result results[] = {get(client.get()), set(client.get()), remove(client.get()),
                              get(client.get())};
    for (const Result& result : results) {
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_ERROR);
        EXPECT_EQ(data_text(result.get()), text);
    }
    // The rejected ID stays cached: one NAMESPACE_OPEN, and nothing else was sent.
    EXPECT_EQ(opcodes(), std::vector<ts::Opcode>{ts::Opcode::NamespaceOpen});
}

TEST_F(PythonOperations, ANamespaceRefusalIsReportedBeforeTheKeyIsRead) {
    Client client = connected();
    server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::NamespaceOpen},
                                        .status = 0x85 /* Forbidden */,
                                        .payload = Bytes{'n', 'o'}});
    Result refused = get(client.get(), Bytes{0xFF});
    EXPECT_EQ(quorvelin_python_result_kind(refused.get()), QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_NE(data_text(refused.get()).find("no"), std::string::npos) << data_text(refused.get());
    EXPECT_EQ(data_text(refused.get()).find("key"), std::string::npos) << data_text(refused.get());
}

// A GET is answered in whole, then the server ends the connection (CONNECTION_CLOSE, code
// 0); after a pause in which the caller's thread drives nothing, the next SET or DELETE
// goes out once, on a new connection, with a definite answer. Where the end races the
// requests, the GET (two attempts) still succeeds and the mutation reports success only
// for what the server applied.
TEST_F(PythonOperations, AConnectionEndedWhileIdleIsReplacedBeforeTheNextRequest) {
    struct Step {
        ts::Opcode opcode;
        std::uint32_t kind;
    };
    const Step steps[] = {{ts::Opcode::Set, QUORVELIN_RESULT_KIND_CREATED},
                          {ts::Opcode::Delete, QUORVELIN_RESULT_KIND_DELETED}};
    for (const core::e2e::IdleEnd& end : core::e2e::IDLE_ENDS) {
        if (!end.quic) {
            continue;
        }
        SCOPED_TRACE(end.name);
        Client client = connected();
        for (const Step& step : steps) {
            const std::size_t read = core::e2e::requests_read(*server_);
            server_->add_fault(
                ts::RequestFault{.match = {.opcode = ts::Opcode::Get}, .cut = *end.quic});
            const Result got = get(client.get());
            const std::uint32_t got_kind = quorvelin_python_result_kind(got.get());
            EXPECT_TRUE(got_kind == QUORVELIN_RESULT_KIND_NOT_FOUND ||
                        got_kind == QUORVELIN_RESULT_KIND_VALUE)
                << data_text(got.get());
            ASSERT_TRUE(core::e2e::await_end(*server_, read, ts::Opcode::Get, end));

            const std::size_t before = core::e2e::requests_seen(*server_, step.opcode);
            const Result result =
                step.opcode == ts::Opcode::Set ? set(client.get()) : remove(client.get());
            const std::uint32_t kind = quorvelin_python_result_kind(result.get());
            const std::size_t sent = core::e2e::requests_seen(*server_, step.opcode) - before;
            if (end.pause.count() > 0) {
                EXPECT_EQ(kind, step.kind) << data_text(result.get());
            }
            // An answer only for a request the server read (a race may leave the item
            // otherwise than the steps expect); a failure that is not ambiguous only for one
            // it never saw.
            if (kind != QUORVELIN_RESULT_KIND_ERROR &&
                kind != QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN) {
                EXPECT_EQ(sent, 1u);
            } else if (kind == QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN) {
                EXPECT_LE(sent, 1u);
            } else {
                EXPECT_EQ(sent, 0u) << data_text(result.get());
            }
        }
    }
}

// A GET is answered, and a while later the server closes the connection or cuts the GET's
// stream; the next SET or DELETE, made when the caller's thread has driven nothing since,
// goes out once and is answered: on a new connection after a close, on a new stream of the
// same connection after a cut stream.
TEST_F(PythonOperations, AnEndAWhileAfterTheReplyIsMetBeforeTheNextRequest) {
    struct Step {
        ts::Opcode opcode;
        std::uint32_t kind;
    };
    const Step steps[] = {{ts::Opcode::Set, QUORVELIN_RESULT_KIND_CREATED},
                          {ts::Opcode::Delete, QUORVELIN_RESULT_KIND_DELETED}};
    for (const core::e2e::LateEnd& end : core::e2e::LATE_ENDS) {
        SCOPED_TRACE(end.name);
        Client client = connected();
        for (const Step& step : steps) {
            const std::size_t read = core::e2e::requests_read(*server_);
            server_->add_fault(core::e2e::late_end_after(ts::Opcode::Get, end));
            const Result got = get(client.get());
            ASSERT_NE(quorvelin_python_result_kind(got.get()), QUORVELIN_RESULT_KIND_ERROR)
                << data_text(got.get());
            const std::uint64_t got_on =
                server_->log().of_kind(ts::EventKind::Request).back().connection;
            ASSERT_TRUE(core::e2e::await_late_end(*server_, read, ts::Opcode::Get, end));

            const std::size_t before = core::e2e::requests_seen(*server_, step.opcode);
            const Result result =
                step.opcode == ts::Opcode::Set ? set(client.get()) : remove(client.get());
            EXPECT_EQ(quorvelin_python_result_kind(result.get()), step.kind)
                << data_text(result.get());
            EXPECT_EQ(core::e2e::requests_seen(*server_, step.opcode) - before, 1u);
            if (end.cut != ts::Cut::CloseAfterReply) {
                EXPECT_EQ(server_->log().of_kind(ts::EventKind::Request).back().connection, got_on);
            }
        }
    }
}

}  // namespace
}  // namespace quorvelin::scripting::test
