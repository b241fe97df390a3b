// Many asynchronous requests in flight on one connection, through the exports against the test
// server: TLS over TCP pipelined and one at a time, and QUIC, whose worker takes the batch in
// one wake and sends it on streams of its own. Each row sends a mix of SETs and GETs at once,
// disturbs one of them, and reads every request's answer beside what the server recorded, in
// every mode. A request the server never saw is never answered as done, and a mutation that
// may have reached it is never answered as failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <format>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;
using namespace std::chrono_literals;

constexpr std::size_t kCount = 12;
constexpr std::uint64_t kWaitMs = 20'000;

// Even requests SET their own item, odd ones GET an item set beforehand.
bool is_set(std::size_t index) {
    return index % 2 == 0;
}
std::string item_of(std::size_t index) {
    return std::format("r{:02}", index);
}
std::string value_of(std::size_t index) {
    return std::format("v{:02}", index);
}
const std::uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
ts::Bytes key_of(std::size_t index) {
    return bytes_of(item_of(index));
}

// One letter per answer: C created, V the value set beforehand, S the server's refusal,
// U outcome unknown, T timed out, F failed on the connection, X canceled, I refused at
// submission, ? anything else.
char letter_of(const NativeResult& result, std::size_t index) {
    const Triple triple = triple_of(result);
    if (triple == kCreated)
        return 'C';
    if (triple == kValue)
        return data_text(&result) == value_of(index) ? 'V' : '?';
    if (triple == kServer)
        return 'S';
    if (triple == kAmbiguous)
        return 'U';
    if (triple == Triple{3, 0, 3})
        return 'T';
    if (triple == Triple{3, 0, 4})
        return 'F';
    if (triple == Triple{4, 11, 9})
        return 'X';
    if (triple == kInvalidArgument)
        return 'I';
    return '?';
}

enum class Mode { Pipelined, OneAtATime, Quic };

// What a row ends with in one mode.
struct Expected {
    std::string_view answers;  // kCount letters
    // The requests the server recorded, in order: exactly these, or these then perhaps more.
    std::string_view recorded;
    bool more_may_follow = false;
    std::size_t connections_after;  // accepted by the server once the row's batch ended
    // Or up to this many, where a request still in time may rightly start a new connection.
    std::size_t connections_at_most = 0;
};

struct Row {
    std::string_view name;
    std::chrono::milliseconds request_timeout;
    // Scripts the server before the batch. On QUIC no request waits behind another (each has
    // its stream), so a row that holds one back to disturb those behind it holds others there.
    std::function<void(ts::TestServer&, Mode)> fault;
    // The request canceled once the server has seen request `hold` (the one held back).
    std::optional<std::size_t> cancel{};
    std::size_t hold = 0;
    std::size_t quic_hold = 0;
    // A GET submitted with a value, which the export refuses at once.
    std::optional<std::size_t> bad{};
    Expected pipelined;
    Expected one_at_a_time;
    Expected quic;
};

void hold_back(ts::TestServer& server, std::size_t index, std::chrono::milliseconds delay) {
    server.add_fault(
        ts::RequestFault{.match = {.key = key_of(index)}, .delay_before_header = delay});
}

const Row kRows[] = {
    {.name = "AllGood",
     .request_timeout = 10s,
     .fault = [](ts::TestServer&, Mode) {},
     .pipelined = {.answers = "CVCVCVCVCVCV",
                   .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
                   .connections_after = 1},
     .one_at_a_time = {.answers = "CVCVCVCVCVCV",
                       .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
                       .connections_after = 1},
     .quic = {.answers = "CVCVCVCVCVCV",
              .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
              .connections_after = 1}},
    // Two refused by the server and one by the export, which never sends it.
    {.name = "BadOnesAmongGoodOnes",
     .request_timeout = 10s,
     .fault =
         [](ts::TestServer& server, Mode) {
             server.add_fault(ts::RequestFault{
                 .match = {.key = key_of(4)},
                 .status = protocol::response_status_byte(protocol::ResponseStatus::Forbidden),
                 .payload = bytes_of("no")});
             server.add_fault(ts::RequestFault{
                 .match = {.key = key_of(7)},
                 .status = protocol::response_status_byte(protocol::ResponseStatus::Forbidden),
                 .payload = bytes_of("no")});
         },
     .bad = 9,
     .pipelined = {.answers = "CVCVSVCSCICV",
                   .recorded = "0 1 2 3 4 5 6 7 8 10 11",
                   .connections_after = 1},
     .one_at_a_time = {.answers = "CVCVSVCSCICV",
                       .recorded = "0 1 2 3 4 5 6 7 8 10 11",
                       .connections_after = 1},
     .quic = {.answers = "CVCVSVCSCICV",
              .recorded = "0 1 2 3 4 5 6 7 8 10 11",
              .connections_after = 1}},
    // Request 6 is answered past every deadline: it and all behind it are cut, each by its
    // own deadline, and the connection is retired. Pipelined, the requests behind it went
    // out, so a mutation among them is unknown; one at a time they waited behind it unsent,
    // and the next, submitted a moment after request 6 and so still in time when the
    // connection is retired, may open a new one before its own deadline cuts it. On QUIC
    // requests 6 to 9 are held: each is cut by its own deadline, the mutations unknown, while
    // those around them are answered.
    {.name = "DeadlinesCutThemPartWay",
     .request_timeout = 600ms,
     .fault =
         [](ts::TestServer& server, Mode mode) {
             for (std::size_t index = 6; index <= (mode == Mode::Quic ? 9U : 6U); ++index)
                 hold_back(server, index, 2000ms);
         },
     .pipelined = {.answers = "CVCVCVUTUTUT",
                   .recorded = "0 1 2 3 4 5 6",
                   .more_may_follow = true,
                   .connections_after = 1},
     .one_at_a_time = {.answers = "CVCVCVUTTTTT",
                       .recorded = "0 1 2 3 4 5 6",
                       .connections_after = 1,
                       .connections_at_most = 2},
     .quic = {.answers = "CVCVCVUTUTCV",
              .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
              .connections_after = 1}},
    // Request 8 is canceled while it waits behind request 3. Pipelined it may have left, so
    // it runs on, its answer dropped; one at a time it is still queued, and is withdrawn
    // unsent. On QUIC request 8 is held itself, and canceled once the server has it: it has
    // left, so it runs on, its answer dropped. Every other request is answered, and the
    // connection carries on.
    {.name = "CancelOfOneAmongMany",
     .request_timeout = 10s,
     .fault = [](ts::TestServer& server,
                 Mode mode) { hold_back(server, mode == Mode::Quic ? 8 : 3, 1500ms); },
     .cancel = 8,
     .hold = 3,
     .quic_hold = 8,
     .pipelined = {.answers = "CVCVCVCVUVCV",
                   .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
                   .connections_after = 1},
     .one_at_a_time = {.answers = "CVCVCVCVXVCV",
                       .recorded = "0 1 2 3 4 5 6 7 9 10 11",
                       .connections_after = 1},
     .quic = {.answers = "CVCVCVCVUVCV",
              .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
              .connections_after = 1}},
    // The server drops the connection once it has read request 5 (request 0 is held until
    // the whole batch has reached it, so that nothing is left unread in its socket).
    // Pipelined, the requests from 5 on may have left, so a mutation is unknown and a read
    // fails; one at a time only request 5 was on the wire, and the rest go out on a new
    // connection. On QUIC the server holds every other request and drops the connection once
    // it has read the last one, 11: all were in flight, so each mutation is unknown and each
    // read fails.
    {.name = "ConnectionLostWithManyInFlight",
     .request_timeout = 10s,
     .fault =
         [](ts::TestServer& server, Mode mode) {
             const std::size_t dropping = mode == Mode::Quic ? 11 : 5;
             for (std::size_t index = 0; index < (mode == Mode::Quic ? dropping : 1U); ++index)
                 hold_back(server, index, 500ms);
             server.add_fault(ts::RequestFault{.match = {.key = key_of(dropping)},
                                               .cut = ts::Cut::DropAfterRequest});
         },
     .pipelined = {.answers = "CVCVCFUFUFUF", .recorded = "0 1 2 3 4 5", .connections_after = 1},
     .one_at_a_time = {.answers = "CVCVCFCVCVCV",
                       .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
                       .connections_after = 2},
     .quic = {.answers = "UFUFUFUFUFUF",
              .recorded = "0 1 2 3 4 5 6 7 8 9 10 11",
              .connections_after = 1}},
};

class PipelinedTlsClient : public NativeServerTest {
  protected:
    Client connect_pipelined(std::chrono::milliseconds request_timeout,
                             Mode mode = Mode::Pipelined) {
        const ConnectSettings settings =
            settings_for(mode == Mode::Quic ? NativeTransport::Quic : NativeTransport::TlsOverTcp);
        QuorvelinNativeConnectOptions options = settings.options();
        options.request_timeout_ms = static_cast<std::uint64_t>(request_timeout.count());
        options.retry_max_attempts = 1;  // a read that failed is answered, not sent again
        const std::uint32_t selector =
            mode == Mode::Quic ? QUORVELIN_TRANSPORT_QUIC
            : mode == Mode::Pipelined
                ? QUORVELIN_TRANSPORT_TLS_OVER_TCP | QUORVELIN_TRANSPORT_PIPELINED
                : QUORVELIN_TRANSPORT_TLS_OVER_TCP;
        Result result(quorvelin_client_connect_transport(&options, selector));
        EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_CONNECTED) << data_text(result.get());
        return Client(result->client.release());
    }

    // The batch's requests the server recorded after `skip` earlier ones, in order.
    std::vector<std::size_t> recorded_since(std::size_t skip) const {
        const auto requests = server_->log().of_kind(ts::EventKind::Request);
        std::vector<std::size_t> seen;
        for (std::size_t event = skip; event < requests.size(); ++event) {
            const std::string raw(requests[event].raw.begin(), requests[event].raw.end());
            for (std::size_t index = 0; index < kCount; ++index) {
                if (raw.find(item_of(index)) != std::string::npos)
                    seen.push_back(index);
            }
        }
        return seen;
    }
    static std::string listed(const std::vector<std::size_t>& indices) {
        std::string text;
        for (const std::size_t index : indices)
            text += std::format("{}{}", text.empty() ? "" : " ", index);
        return text;
    }

    // Sends the batch at once and answers each request with its letter.
    std::string run_batch(QuorvelinNativeClient* client, const Row& row, Mode mode) {
        std::vector<RequestPtr> requests;
        for (std::size_t index = 0; index < kCount; ++index) {
            const std::string item = item_of(index);
            const std::string value =
                is_set(index) || index == row.bad ? value_of(index) : std::string();
            requests.emplace_back(quorvelin_client_execute_raw_async(
                client, is_set(index) ? QUORVELIN_OPERATION_SET : QUORVELIN_OPERATION_GET,
                bytes(item), item.size(), bytes(value), value.size(), 0, 0, 0));
        }
        if (row.cancel) {
            const std::string held = item_of(mode == Mode::Quic ? row.quic_hold : row.hold);
            EXPECT_TRUE(server_->log().wait_for(
                [&](const ts::Event& e) {
                    return e.kind == ts::EventKind::Request &&
                           std::string(e.raw.begin(), e.raw.end()).find(held) != std::string::npos;
                },
                10s));
            // Room for the worker, however loaded, to have sent the whole batch.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(quorvelin_client_request_cancel(requests[*row.cancel].get()),
                      QUORVELIN_REQUEST_STATE_CANCELED);
        }
        std::string answers;
        for (std::size_t index = 0; index < kCount; ++index) {
            ResultPtr result(quorvelin_client_request_wait(requests[index].get(), kWaitMs));
            answers += letter_of(*result, index);
        }
        return answers;
    }
};

class PipelinedTls : public PipelinedTlsClient,
                     public ::testing::WithParamInterface<std::tuple<Row, Mode>> {};

TEST_P(PipelinedTls, EachRequestIsAnsweredAsTheServerSawIt) {
    const auto& [row, mode] = GetParam();
    const Expected& expected = mode == Mode::Pipelined    ? row.pipelined
                               : mode == Mode::OneAtATime ? row.one_at_a_time
                                                          : row.quic;
    Client client = connect_pipelined(row.request_timeout, mode);
    ASSERT_NE(client, nullptr);
    // The values the GETs read, set one at a time first.
    for (std::size_t index = 1; index < kCount; index += 2) {
        const std::string item = item_of(index);
        const std::string value = value_of(index);
        const Result set(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_SET,
                                                      bytes(item), item.size(), bytes(value),
                                                      value.size(), 0, 0, 0));
        ASSERT_EQ(triple_of(set), kCreated) << data_text(set.get());
    }
    const std::size_t before = server_->log().of_kind(ts::EventKind::Request).size();
    row.fault(*server_, mode);

    const std::string answers = run_batch(client.get(), row, mode);
    EXPECT_EQ(answers, expected.answers);
    std::vector<std::size_t> recorded = recorded_since(before);
    // Streams of their own reach the server in no promised order.
    if (mode == Mode::Quic)
        std::ranges::sort(recorded);
    if (expected.more_may_follow) {
        EXPECT_TRUE(listed(recorded).starts_with(expected.recorded)) << listed(recorded);
    } else {
        EXPECT_EQ(listed(recorded), expected.recorded);
    }
    const std::size_t connections =
        server_->log().of_kind(ts::EventKind::ConnectionAccepted).size();
    if (expected.connections_at_most != 0) {
        EXPECT_GE(connections, expected.connections_after);
        EXPECT_LE(connections, expected.connections_at_most);
    } else {
        EXPECT_EQ(connections, expected.connections_after);
    }
    // A definite answer always stands for a request the server saw, and a request answered
    // as never sent was not seen.
    for (std::size_t index = 0; index < answers.size(); ++index) {
        const bool seen = std::ranges::find(recorded, index) != recorded.end();
        if (std::string_view("CVS").contains(answers[index])) {
            EXPECT_TRUE(seen) << "request " << index << " answered " << answers[index]
                              << ", never seen";
        }
        if (std::string_view("XI").contains(answers[index])) {
            EXPECT_FALSE(seen) << "request " << index << " answered " << answers[index] << ", seen";
        }
    }

    // The client goes on: on the same connection, or on a new one once the back-off allows.
    server_->clear_faults();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < give_up) {
        answered =
            triple_of(Result(quorvelin_client_execute(client.get(), QUORVELIN_OPERATION_PING,
                                                      nullptr, 0, nullptr, 0, 0, 0, 0))) == kDone;
    }
    EXPECT_TRUE(answered);
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<Row, Mode>>& param) {
    const Row& row = std::get<0>(param.param);
    const Mode mode = std::get<1>(param.param);
    return std::string(row.name) + (mode == Mode::Pipelined    ? "Pipelined"
                                    : mode == Mode::OneAtATime ? "OneAtATime"
                                                               : "Quic");
}

INSTANTIATE_TEST_SUITE_P(Rows, PipelinedTls,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Mode::Pipelined, Mode::OneAtATime,
                                                              Mode::Quic)),
                         row_name);

// A frame too large to be gathered with its pass's others (written on its own, as soon as
// the sending half is free) still leaves behind those gathered before it: each response
// reaches its own request.
TEST_F(PipelinedTlsClient, ALargeFrameKeepsItsTurnAmongGatheredOnes) {
    Client client = connect_pipelined(10s);
    ASSERT_NE(client, nullptr);
    constexpr std::size_t kLarge = 5;
    std::string large(40 * 1024, '\0');
    std::uint32_t state = 12345;  // incompressible, so that the frame stays large
    for (char& byte : large) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    const std::size_t before = server_->log().of_kind(ts::EventKind::Request).size();
    std::vector<RequestPtr> sets;
    for (std::size_t index = 0; index < kCount; ++index) {
        const std::string item = item_of(index);
        const std::string value = index == kLarge ? large : value_of(index);
        sets.emplace_back(quorvelin_client_execute_raw_async(client.get(), QUORVELIN_OPERATION_SET,
                                                             bytes(item), item.size(), bytes(value),
                                                             value.size(), 0, 0, 0));
    }
    std::string answers;
    for (std::size_t index = 0; index < kCount; ++index) {
        ResultPtr result(quorvelin_client_request_wait(sets[index].get(), kWaitMs));
        answers += letter_of(*result, index);
    }
    EXPECT_EQ(answers, std::string(kCount, 'C'));
    EXPECT_EQ(listed(recorded_since(before)), "0 1 2 3 4 5 6 7 8 9 10 11");
    const std::string item = item_of(kLarge);
    const Result read(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_GET,
                                                   bytes(item), item.size(), nullptr, 0, 0, 0, 0));
    EXPECT_EQ(data_text(read.get()), large);
}

// A server that reads no request before it has answered the one before: the pipelined client
// still gets every answer right (the requests wait in the socket).
class PipelinedTlsAgainstAStrictServer : public PipelinedTlsClient {
  protected:
    ts::ServerOptions server_options() const override {
        ts::ServerOptions options;
        options.strict_one_at_a_time = true;
        return options;
    }
};

TEST_F(PipelinedTlsAgainstAStrictServer, AnswersEveryRequestInOrder) {
    Client client = connect_pipelined(10s);
    ASSERT_NE(client, nullptr);
    // Twice: once to set the GETs' values, once to read them back beside new SETs.
    const std::size_t before = server_->log().of_kind(ts::EventKind::Request).size();
    std::vector<RequestPtr> sets;
    for (std::size_t index = 0; index < kCount; ++index) {
        const std::string item = item_of(index);
        const std::string value = value_of(index);
        sets.emplace_back(quorvelin_client_execute_raw_async(client.get(), QUORVELIN_OPERATION_SET,
                                                             bytes(item), item.size(), bytes(value),
                                                             value.size(), 0, 0, 0));
    }
    for (const RequestPtr& set : sets) {
        ResultPtr result(quorvelin_client_request_wait(set.get(), kWaitMs));
        EXPECT_EQ(triple_of(*result), kCreated) << data_text(result.get());
    }
    std::vector<RequestPtr> gets;
    for (std::size_t index = 0; index < kCount; ++index) {
        const std::string item = item_of(index);
        gets.emplace_back(quorvelin_client_execute_raw_async(
            client.get(), QUORVELIN_OPERATION_GET, bytes(item), item.size(), nullptr, 0, 0, 0, 0));
    }
    std::string answers;
    for (std::size_t index = 0; index < kCount; ++index) {
        ResultPtr result(quorvelin_client_request_wait(gets[index].get(), kWaitMs));
        answers += letter_of(*result, index);
    }
    EXPECT_EQ(answers, std::string(kCount, 'V'));
    // Each request once, the SETs all before the GETs (requests in flight together go out
    // in no promised order).
    std::vector<std::size_t> recorded = recorded_since(before);
    ASSERT_EQ(recorded.size(), 2 * kCount) << listed(recorded);
    for (const auto half : {recorded.begin(), recorded.begin() + kCount}) {
        std::sort(half, half + kCount);
    }
    EXPECT_EQ(listed(recorded), "0 1 2 3 4 5 6 7 8 9 10 11 0 1 2 3 4 5 6 7 8 9 10 11");
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 1u);
}

}  // namespace
}  // namespace quorvelin::native::test
