/*
 * Checks the validation of an EXPERIMENTAL_STATS report: which JSON shapes pass, what each refusal
 * says, and what the check costs in memory and time. Some tests call the check on plain bytes,
 * while others hand over a whole response frame together with its budget reservation and then look
 * at what the budget still holds. The memory test needs the allocation hooks and is skipped
 * without them. The deadline tests expect a timeout in place of a verdict on the report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "sanitizer_allocations.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the text byte by byte, so bytes of 0x80 and above, as in the malformed UTF-8 case, reach
// the check with the same bit pattern.
Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Builds an acceptable report whose extra member is nested to the given depth. For three levels
// the member is [[]], two arrays inside the outer object. The argument must be at least 1, because
// a negative count would turn into a huge size.
std::string nested(int levels) {
    // The outer object counts as the first level.
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"storage":"s","workers":[],"deep":)" + inner + "}";
}

// This one is a prefix that the reader's own reason follows; the four below are complete messages.
constexpr std::string_view NOT_JSON = "EXPERIMENTAL_STATS response is not valid JSON: ";
constexpr std::string_view NOT_OBJECT = "EXPERIMENTAL_STATS response must be a JSON object";
constexpr std::string_view NO_STORAGE =
    "EXPERIMENTAL_STATS response must contain a string storage member";
constexpr std::string_view NO_WORKERS = "EXPERIMENTAL_STATS response must contain a workers array";
constexpr std::string_view BAD_WORKER = "EXPERIMENTAL_STATS workers entries must be strings";

struct ReportCase {
    std::string payload;
    std::string_view refusal;  // empty: accepted; NOT_JSON: refused as not JSON
};

TEST(StatsReport, AcceptedAndRefusedShapes) {
    // Of repeated members the last one counts, in both directions. A report with no storage and a
    // bad workers member is refused for its storage. Nesting passes at 127 levels and fails at
    // 128. The integer 18446744073709551617 is accepted although it exceeds 64 bits, while 1e400,
    // too large for a double, makes the whole text count as not JSON.
    const ReportCase cases[] = {
        {R"({"storage":"memory","workers":[]})", {}},
        {" \t\r\n{ \"workers\" : [\"a\", \"b\"] , \"storage\" : \"\" }\n", {}},
        {R"({"storage":"x","workers":["w"],"extra":{"n":[1,null,true]},"big":18446744073709551617})",
         {}},
        {R"({"st\u006frage":"escaped name counts","workers":[]})", {}},
        {R"({"storage":1,"storage":"last wins","workers":[]})", {}},
        {R"({"storage":"s","storage":2,"workers":[]})", NO_STORAGE},
        {R"({"storage":"s","workers":5,"workers":["last"]})", {}},
        {nested(127), {}},
        {nested(128), NOT_JSON},
        {R"({"workers":["w"]})", NO_STORAGE},
        {R"({"workers":5})", NO_STORAGE},
        {R"({"storage":1,"workers":[]})", NO_STORAGE},
        {R"({"Storage":"s","workers":[]})", NO_STORAGE},
        {R"({"storage":"s"})", NO_WORKERS},
        {R"({"storage":"s","workers":{}})", NO_WORKERS},
        {R"({"storage":"s","workers":["a",1]})", BAD_WORKER},
        {R"({"storage":"s","workers":[null]})", BAD_WORKER},
        {"[]", NOT_OBJECT},
        {R"("text")", NOT_OBJECT},
        {"12", NOT_OBJECT},
        {"null", NOT_OBJECT},
        {"", NOT_JSON},
        {R"({"storage":"s","workers":[]} {})", NOT_JSON},
        {R"({"storage":"s","workers":[]} x)", NOT_JSON},
        {"{\"storage\":\"\xC3\x28\",\"workers\":[]}", NOT_JSON},
        {R"({"storage":"s","workers":[],})", NOT_JSON},
        {R"({"storage":"s","workers":[],"n":1e400})", NOT_JSON},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes payload = bytes_of(c.payload);
        auto checked = validate_experimental_stats_report(payload);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << fmt_client_error(checked.error());
            continue;
        }
        // Stops the test here, since asking an accepted result for its error would not be valid.
        ASSERT_FALSE(checked);
        // The pointer is null when the error is of another kind, so it is asserted before the
        // fields are read.
        const auto* refused = checked.error().get_if<client_errors::UnexpectedResponse>();
        ASSERT_NE(refused, nullptr) << fmt_client_error(checked.error());
        EXPECT_EQ(refused->operation, Operation::ExperimentalStats);
        // The reader's reason differs from case to case, so only the prefix and the presence of a
        // position are checked.
        if (c.refusal == NOT_JSON) {
            EXPECT_TRUE(refused->message.starts_with(NOT_JSON)) << refused->message;
            EXPECT_NE(refused->message.find(" at line "), std::string::npos) << refused->message;
        } else {
            EXPECT_EQ(refused->message, c.refusal);
        }
    }
}

TEST(StatsReport, ReaderFaultsNameTheirPlace) {
    // With no bytes at all the fault is placed at column 0, before the first character.
    auto empty = validate_experimental_stats_report({});
    EXPECT_EQ(fmt_client_error(empty.error()),
              "unexpected EXPERIMENTAL_STATS response: EXPERIMENTAL_STATS response is not valid "
              "JSON: EOF while parsing a value at line 1 column 0");
    auto trailing =
        validate_experimental_stats_report(bytes_of("{\"storage\":\"s\",\n\"workers\":[]} x"));
    EXPECT_EQ(trailing.error(),
              ClientError(client_errors::UnexpectedResponse{
                  Operation::ExperimentalStats,
                  "EXPERIMENTAL_STATS response is not valid JSON: trailing characters at line 2 "
                  "column 15"}));
}

TEST(StatsReport, AcceptedReportIsThePayloadByteForByteAndTheBudgetIsFreed) {
    // The odd spacing and the escaped digit would not survive parsing and writing the report anew,
    // so equal text shows that the received bytes were kept.
    const std::string text = " {\"workers\": [\"w\\u0030\"],\t\"storage\":\"disk\" } ";
    auto budget = new_request_budget(1024);
    auto reservation = try_reserve_request_budget(budget, text.size()).value();
    protocol::ResponseFrame response{bytes_of(text), 7, protocol::ResponseStatus::Ok};
    // The address has to be taken before the response is moved into the call.
    const auto* buffer = response.payload.data();
    auto report = validate_experimental_stats_response(std::move(response), std::move(reservation));
    ASSERT_TRUE(report) << fmt_client_error(report.error());
    EXPECT_EQ(report->text(), text);
    EXPECT_EQ(report->bytes().data(), buffer);  // the payload itself, not a copy
    // The reservation went into the call by move, and nothing is left of it even though the report
    // is still alive.
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(StatsReport, RefusedResponsesReleaseTheirBudget) {
    auto budget = new_request_budget(1024);
    struct Case {
        protocol::ResponseStatus status;
        std::string payload;
        std::string display;
    };
    // The first payload would also fail for its missing storage member, yet the message names the
    // status, so the status is judged before the body.
    const Case cases[] = {
        {protocol::ResponseStatus::NotFound, "{}",
         "unexpected EXPERIMENTAL_STATS response: unexpected status NotFound"},
        {protocol::ResponseStatus::Ok, "[1]",
         "unexpected EXPERIMENTAL_STATS response: EXPERIMENTAL_STATS response must be a JSON "
         "object"},
    };
    for (const Case& c : cases) {
        // The cases share one budget, so a reservation left behind by the first would still show
        // in the second.
        auto reservation = try_reserve_request_budget(budget, c.payload.size()).value();
        auto refused = validate_experimental_stats_response(
            protocol::ResponseFrame{bytes_of(c.payload), 1, c.status}, std::move(reservation));
        ASSERT_FALSE(refused);
        EXPECT_EQ(fmt_client_error(refused.error()), c.display);
        EXPECT_EQ(budget->reserved(), 0u);
    }
}

// The span owns nothing, so the string must outlive it. The memory test relies on this: passing
// the report to the check makes no copy that would be counted.
std::span<const std::uint8_t> view_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A hostile report of tens of millions of nodes costs the check a small fraction of its
// size; a tree of it took gigabytes.
TEST(StatsReport, HostileReportsCostFarLessMemoryThanTheirSize) {
#ifndef QUORVELIN_ALLOCATION_HOOKS
    // Without the hooks there is no peak to compare, so the test is reported as skipped and not as
    // passed.
    GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#else
    // A tree of even the smaller ones takes tens of megabytes.
    constexpr std::size_t kLarge = std::size_t{60} << 20;
    // Eight mebibytes of ",0" still hold about four million numbers, and the large report holds
    // about twenty million empty objects.
    constexpr std::size_t kSmall = std::size_t{8} << 20;
    // Appends the item as long as the result stays below the size, so the report falls short of it
    // by at most one item. For size 10 with "[0", ",0" and "]" the result is [0,0,0,0], nine
    // bytes.
    const auto repeated = [](std::size_t size, std::string head, std::string_view item,
                             std::string tail) {
        // Reserving first keeps the repeated appends from reallocating a string of many megabytes.
        head.reserve(size + tail.size() + item.size());
        while (head.size() + item.size() + tail.size() < size)
            head += item;
        return head + tail;
    };
    struct Case {
        std::string name;
        std::string report;
        std::string_view refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"empty objects", repeated(kLarge, "[{}", ",{}", "]"), NOT_OBJECT},
        {"zeros", repeated(kSmall, "[0", ",0", "]"), NOT_OBJECT},
        {"many workers", repeated(kSmall, R"({"storage":"s","workers":["w")", R"(,"w")", "]}"), {}},
        {"nested members",
         repeated(kSmall, R"({"storage":"s","workers":[],"x":[[])", ",[[]]", "]}"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the callable so that the verdict can be examined once the counting has
        // ended.
        std::expected<void, ClientError> checked;
        const std::int64_t peak = ::quorvelin::test::count_allocations([&] {
                                      checked =
                                          validate_experimental_stats_report(view_of(c.report));
                                  }).peak_bytes;
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << fmt_client_error(checked.error());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_NE(fmt_client_error(checked.error()).find(c.refusal), std::string::npos)
                << fmt_client_error(checked.error());
        }
        EXPECT_GE(peak, 0);
        // The bound is one mebibyte for each report alike: a sixtieth of the large one and an
        // eighth of the small ones.
        EXPECT_LE(peak, std::int64_t{1} << 20);
    }
#endif
}

// A check still running when the request's deadline passes gives up instead of
// finishing late. Here the deadline has passed before the check begins.
TEST(StatsReport, CheckGivesUpOnceTheDeadlineHasPassed) {
    const std::string report = R"({"storage":"s","workers":[]})";
    const RequestDeadline passed{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    auto checked = validate_experimental_stats_report(view_of(report), passed);
    ASSERT_FALSE(checked);
    // The timeout names reading the response body as the operation, not EXPERIMENTAL_STATS.
    EXPECT_EQ(checked.error(), ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
    // The same report passes without a deadline, so the refusal above came from the clock and not
    // from the content.
    EXPECT_TRUE(validate_experimental_stats_report(view_of(report)));
}

// Here it passes while a large report is being read: the reader looks at the clock as it
// goes, not only before it starts.
TEST(StatsReport, CheckGivesUpWhenTheDeadlinePassesWhileReading) {
    using std::chrono::steady_clock;
    std::string report = R"({"storage":"s","workers":["w")";
    // Each round adds four bytes, which gives about two million workers in a report that is valid
    // to its end.
    while (report.size() < (std::size_t{8} << 20)) {
        report += R"(,"w")";
    }
    report += "]}";
    // The deadline falls a tenth of the way through what reading the whole report takes in
    // this build: after the check has begun, long before it could end.
    const auto started = steady_clock::now();
    // This run serves twice: it measures the time for a full reading, and it proves that the
    // report is acceptable when nothing interrupts it.
    ASSERT_TRUE(validate_experimental_stats_report(view_of(report)));
    const auto whole = steady_clock::now() - started;
    // The deadline is counted from a fresh reading of the clock, not from the start of the first
    // run. If that run took 200 ms, the second gets 20 ms.
    const RequestDeadline soon{steady_clock::now() + whole / 10};
    auto checked = validate_experimental_stats_report(view_of(report), soon);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
}

}  // namespace
}  // namespace quorvelin::core
