// A hostile statistics report must not cost the client memory out of proportion to it:
// the report check reads the document without building a tree. Measured with a count of
// every allocation this program makes (through operator new), never with a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "native_large/large_values.hpp"
#include "quorvelin/core/experimental/experimental_stats.hpp"

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
// Each block carries its size in front, kept at the strictest fundamental alignment.
constexpr std::size_t kSizeHeader = alignof(std::max_align_t);

void* counted_allocate(std::size_t bytes) noexcept {
    void* block = std::malloc(bytes + kSizeHeader);
    if (block == nullptr)
        return nullptr;
    *static_cast<std::size_t*>(block) = bytes;
    const std::int64_t live =
        g_live_bytes.fetch_add(static_cast<std::int64_t>(bytes)) + static_cast<std::int64_t>(bytes);
    std::int64_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kSizeHeader;
}

void counted_free(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    void* block = static_cast<char*>(pointer) - kSizeHeader;
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
    std::free(block);
}

}  // namespace

// The program is built with hidden visibility: the replacements must be visible to the
// shared libraries too (the C++ runtime, the test framework), or they keep their own.
#define QUORVELIN_REPLACEMENT __attribute__((visibility("default")))

QUORVELIN_REPLACEMENT void* operator new(std::size_t bytes) {
    if (void* pointer = counted_allocate(bytes))
        return pointer;
    throw std::bad_alloc();
}
QUORVELIN_REPLACEMENT void operator delete(void* pointer) noexcept {
    counted_free(pointer);
}
QUORVELIN_REPLACEMENT void operator delete(void* pointer, std::size_t) noexcept {
    counted_free(pointer);
}

namespace quorvelin::native::test {
namespace {

// The most memory held at once while `body` runs, beyond what was held before it.
template <class Body>
std::int64_t extra_peak_bytes(Body body) {
    const std::int64_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    body();
    return g_peak_bytes.load() - before;
}

constexpr std::size_t kReportBytes = std::size_t{60} << 20;

// `[{},{},...]` of about 60 MiB: tens of millions of nodes.
std::string empty_objects_report() {
    std::string report = "[{}";
    report.reserve(kReportBytes + 8);
    while (report.size() + 3 < kReportBytes)
        report += ",{}";
    report += ']';
    return report;
}

std::span<const std::uint8_t> bytes_view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The check alone: its answer, and memory at most the longest string it reads (here the
// whole payload) plus a little, however many nodes the document has.
TEST(StatsReportCheck, HostileReportsCostAtMostTheirLongestString) {
    struct Case {
        std::string name;
        std::string report;
        std::string refusal;  // empty: accepted
        std::int64_t allowance;
    };
    const std::string long_storage =
        R"({"storage":")" + std::string(kReportBytes, 's') + R"(","workers":["w"]})";
    const std::string many_workers = [] {
        std::string report = R"({"storage":"s","workers":["w")";
        while (report.size() + 4 < kReportBytes)
            report += R"(,"w")";
        return report + "]}";
    }();
    const Case cases[] = {
        {"empty objects", empty_objects_report(),
         "EXPERIMENTAL_STATS response must be a JSON object", std::int64_t{1} << 20},
        {"many workers", many_workers, "", std::int64_t{1} << 20},
        {"one long string", long_storage, "",
         static_cast<std::int64_t>(kReportBytes) + (std::int64_t{1} << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<void, core::ClientError> checked;
        const std::int64_t extra = extra_peak_bytes(
            [&] { checked = core::validate_experimental_stats_report(bytes_view(c.report)); });
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << core::fmt_client_error(checked.error());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), core::ClientError(core::client_errors::UnexpectedResponse{
                                           core::Operation::ExperimentalStats, c.refusal}));
        }
        EXPECT_LE(extra, c.allowance);
    }
}

// A check still running when the request's deadline has passed gives up.
TEST(StatsReportCheck, GivesUpOnceTheDeadlineHasPassed) {
    const std::string report = R"({"storage":"s","workers":[]})";
    const core::RequestDeadline passed{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    auto checked = core::validate_experimental_stats_report(bytes_view(report), passed);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(),
              core::ClientError(core::client_errors::Timeout{core::Operation::ResponseBodyRead}));
    EXPECT_TRUE(core::validate_experimental_stats_report(bytes_view(report)).has_value());
}

using StatsReportMemory = LargeValuesTest;

// Through the exports: the report exists in the server's reply and in the client's
// response body; the check adds nothing that grows with its nodes.
TEST_P(StatsReportMemory, HostileReportIsRefusedWithBoundedMemory) {
    server_->store().set_stats_report(empty_objects_report());
    Result stats;
    const std::int64_t extra =
        extra_peak_bytes([&] { stats = raw(QUORVELIN_OPERATION_EXPERIMENTAL_STATS, {}); });
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(triple_of(stats), (Triple{3, 0, QUORVELIN_ERROR_CATEGORY_PROTOCOL}));
    EXPECT_NE(data_text(stats.get()).find("EXPERIMENTAL_STATS response must be a JSON object"),
              std::string::npos)
        << data_text(stats.get());
    EXPECT_LE(extra, 4 * static_cast<std::int64_t>(kReportBytes));
    stats.reset();
    EXPECT_EQ(reserved(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StatsReportMemory, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
