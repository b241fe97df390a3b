// Asynchronous requests on a fresh client whose every reply the server holds past the
// request timeout, so that each implicit namespace open times out, on both worker
// transports: each request answers within its deadline, counted from its submission, plus
// a margin; a read never answers an unknown outcome; and a free with SETs pending returns
// within their deadline plus the margin. The ages, statuses and the free's duration are
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
// Named, not anonymous: the tests of a directory are built as one unit.
namespace deadline_ages {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTimeoutMs = 100;
// Far above the worker's own margin: the sanitizers on a loaded machine, not the design.
constexpr double kSlackMs = 1500;
constexpr std::uint64_t kLong = 30'000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class DeadlineAges : public NativeTransportTest {
  protected:
    RequestPtr submit(NativeClient* client, std::uint32_t operation, const std::string& id,
                      std::string_view value = {}) {
        return RequestPtr(quorvelin_client_execute_raw_async(
            client, operation, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(),
            reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), 0, 0, 0));
    }

    const char* transport_name() const {
        return GetParam() == NativeTransport::TlsOverTcp ? "TLS over TCP" : "QUIC";
    }

    // The answers' ages in order, and a count of each answer's status and text.
    struct Summary {
        std::vector<double> ages;
        std::map<std::string, int> answers;
    };

    static void print(const char* transport, const char* what, Summary& summary) {
        std::ranges::sort(summary.ages);
        std::printf("| %s | %s | age min %.0f, median %.0f, max %.0f ms |", transport, what,
                    summary.ages.front(), summary.ages[summary.ages.size() / 2],
                    summary.ages.back());
        for (const auto& [answer, count] : summary.answers)
            std::printf(" %d x %s;", count, answer.c_str());
        std::printf("\n");
    }
};

TEST_P(DeadlineAges, EveryRequestAnswersByItsDeadlineFromSubmissionAndAFreeByTheLongest) {
    ConnectSettings settings = this->settings();
    settings.request_timeout_ms = kTimeoutMs;
    Client client = connect(settings, GetParam());
    ASSERT_NE(client, nullptr);
    // Every reply, the namespace open's too, comes after the timeout.
    server_->add_fault(testserver::RequestFault{.times = 0, .delay_before_header = 300ms});

    Summary gets;
    std::vector<RequestPtr> requests;
    std::vector<Clock::time_point> submitted;
    for (int i = 0; i < 64; ++i) {
        submitted.push_back(Clock::now());
        requests.push_back(
            submit(client.get(), QUORVELIN_OPERATION_GET, "get-" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Record answer = take_record(quorvelin_client_request_wait(requests[i].get(), kLong));
        const double age =
            std::chrono::duration<double, std::milli>(Clock::now() - submitted[i]).count();
        gets.ages.push_back(age);
        ++gets.answers["status " + std::to_string(answer.status) + " \"" + answer.text + "\""];
        EXPECT_LE(age, kTimeoutMs + kSlackMs) << "GET " << i;
        EXPECT_EQ(answer.status, QUORVELIN_RESULT_STATUS_FAILED) << "GET " << i << ": " << answer;
        EXPECT_EQ(answer.category, QUORVELIN_ERROR_CATEGORY_TIMEOUT) << "GET " << i;
    }
    print(transport_name(), "64 GETs", gets);

    Summary sets;
    requests.clear();
    submitted.clear();
    for (int i = 0; i < 20; ++i) {
        submitted.push_back(Clock::now());
        requests.push_back(
            submit(client.get(), QUORVELIN_OPERATION_SET, "set-" + std::to_string(i), "v"));
    }
    // The worker takes what it will before the free: on QUIC every SET, on TLS over TCP one
    // at a time, so there the rest stay queued and are dropped unsent.
    const auto taking = Clock::now() + 200ms;
    while (requests.back()->admission->load() == AdmissionState::Queued && Clock::now() < taking)
        std::this_thread::sleep_for(1ms);
    const auto freeing = Clock::now();
    client.reset();
    const double free_ms = ms_since(freeing);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Record answer = take_record(quorvelin_client_request_wait(requests[i].get(), kLong));
        sets.ages.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - submitted[i]).count());
        ++sets.answers["status " + std::to_string(answer.status) + " \"" + answer.text + "\""];
        // No SET went out: none may answer that it could have.
        EXPECT_NE(answer.status, QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN) << answer;
    }
    print(transport_name(), "20 SETs, then free", sets);
    std::printf("| %s | free with 20 SETs pending | %.0f ms |\n", transport_name(), free_ms);
    EXPECT_LE(free_ms, kTimeoutMs + kSlackMs);
    const auto received = server_->log().of_kind(testserver::EventKind::Request);
    EXPECT_TRUE(std::ranges::none_of(
        received, [](const testserver::Event& e) { return e.opcode == testserver::Opcode::Set; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, DeadlineAges, kNativeTransports, NativeTransportName{});

}  // namespace deadline_ages
}  // namespace quorvelin::native::test
