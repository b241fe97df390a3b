// A statistics report shaped to cost memory, asked for through the exports on both worker
// transports: the client answers a clear error while holding little beyond the report's
// own bytes, and its budget is back to zero afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "native_large/large_values.hpp"
#include "sanitizer_allocations.hpp"

namespace quorvelin::native::test {
namespace {

using HostileStats = NativeTransportTest;

TEST_P(HostileStats, ReportOfManyEmptyObjectsIsRefusedWithBoundedMemory) {
#ifndef QUORVELIN_ALLOCATION_HOOKS
    GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#else
    // 60 MiB of `[{},{},...]`: a tree of it took gigabytes.
    constexpr std::size_t kReportBytes = std::size_t{60} << 20;
    constexpr std::size_t kObjects = kReportBytes / 3;
    std::string report(1 + 3 * kObjects, '[');
    for (std::size_t i = 0; i < kObjects; ++i)
        std::memcpy(report.data() + 1 + 3 * i, "{},", 3);
    report.back() = ']';  // in place of the last comma
    server_->store().set_stats_report(std::move(report));

    ConnectSettings settings = this->settings();
    // The sanitizers move 60 MiB slowly, and more slowly still beside other tests.
    settings.request_timeout_ms = 240'000;
    Client client = connect(settings, GetParam());
    ASSERT_NE(client, nullptr);

    Result answer;
    const std::int64_t peak = quorvelin::test::count_allocations([&] {
                                  answer.reset(quorvelin_client_execute(
                                      client.get(), QUORVELIN_OPERATION_EXPERIMENTAL_STATS,
                                      nullptr, 0, nullptr, 0, 0, 0, 0));
                              }).peak_bytes;
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(triple_of(answer), kProtocol) << data_text(answer.get());
    EXPECT_NE(data_text(answer.get()).find("EXPERIMENTAL_STATS response must be a JSON object"),
              std::string::npos)
        << data_text(answer.get());
    answer.reset();
    EXPECT_EQ(client->request_budget->reserved(), 0u);

    // The whole program's peak: the server's copies of the report on its way out and the
    // client's response buffer, each about the report's size, plus what the check holds.
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, std::int64_t{5} * kReportBytes) << "peak " << peak << " bytes";
    std::printf("peak while the report was fetched and checked: %lld bytes\n",
                static_cast<long long>(peak));
#endif
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileStats, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
