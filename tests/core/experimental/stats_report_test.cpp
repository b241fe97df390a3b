#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelin/core/experimental/experimental_stats.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string nested(int levels) {
    // The outer object counts as the first level.
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"storage":"s","workers":[],"deep":)" + inner + "}";
}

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
        ASSERT_FALSE(checked);
        const auto* refused = checked.error().get_if<client_errors::UnexpectedResponse>();
        ASSERT_NE(refused, nullptr) << fmt_client_error(checked.error());
        EXPECT_EQ(refused->operation, Operation::ExperimentalStats);
        if (c.refusal == NOT_JSON) {
            EXPECT_TRUE(refused->message.starts_with(NOT_JSON)) << refused->message;
            EXPECT_NE(refused->message.find(" at line "), std::string::npos) << refused->message;
        } else {
            EXPECT_EQ(refused->message, c.refusal);
        }
    }
}

TEST(StatsReport, ReaderFaultsNameTheirPlace) {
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
    const std::string text = " {\"workers\": [\"w\\u0030\"],\t\"storage\":\"disk\" } ";
    auto budget = new_request_budget(1024);
    auto reservation = try_reserve_request_budget(budget, text.size()).value();
    protocol::ResponseFrame response{bytes_of(text), 7, protocol::ResponseStatus::Ok};
    const auto* buffer = response.payload.data();
    auto report = validate_experimental_stats_response(std::move(response), std::move(reservation));
    ASSERT_TRUE(report) << fmt_client_error(report.error());
    EXPECT_EQ(report->text(), text);
    EXPECT_EQ(report->bytes().data(), buffer);  // the payload itself, not a copy
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(StatsReport, RefusedResponsesReleaseTheirBudget) {
    auto budget = new_request_budget(1024);
    struct Case {
        protocol::ResponseStatus status;
        std::string payload;
        std::string display;
    };
    const Case cases[] = {
        {protocol::ResponseStatus::NotFound, "{}",
         "unexpected EXPERIMENTAL_STATS response: unexpected status NotFound"},
        {protocol::ResponseStatus::Ok, "[1]",
         "unexpected EXPERIMENTAL_STATS response: EXPERIMENTAL_STATS response must be a JSON "
         "object"},
    };
    for (const Case& c : cases) {
        auto reservation = try_reserve_request_budget(budget, c.payload.size()).value();
        auto refused = validate_experimental_stats_response(
            protocol::ResponseFrame{bytes_of(c.payload), 1, c.status}, std::move(reservation));
        ASSERT_FALSE(refused);
        EXPECT_EQ(fmt_client_error(refused.error()), c.display);
        EXPECT_EQ(budget->reserved(), 0u);
    }
}

}  // namespace
}  // namespace quorvelin::core
