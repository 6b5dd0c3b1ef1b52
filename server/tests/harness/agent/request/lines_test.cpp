// The stream's lines, tool calls, Retry-After and usage, without a service.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "harness/agent/captured_events.h"
#include "harness/agent/request/internal/attempt.h"
#include "harness/agent/request/retry_after.h"
#include "harness/agent/request/tool_calls.h"
#include "harness/agent/request/usage.h"
#include "support/result_assert.h"

namespace morvellan_server::harness::agent::request {
namespace {

using internal::Attempt;
using internal::LineEnd;
using internal::take_line;
using morvellan_test::CapturedEvents;

// Takes the lines in order; the failure text, or "" when they all went.
std::string feed(Attempt& attempt, const std::vector<std::string>& lines, bool quiet = false) {
    for (const std::string& line : lines) {
        Result<LineEnd> taken = take_line(attempt, line, "Acme", quiet);
        if (!taken) return taken.error();
        if (*taken == LineEnd::Done) return "";
    }
    return "";
}

std::string delta(std::string_view member, std::string_view fragment) {
    return R"(data: {"choices":[{"index":0,"delta":{")" + std::string(member) + R"(":)" +
           json::write_text(json::Value(std::string(fragment))) + "}}]}";
}

TEST(ChatStreamLines, FragmentsInOrderAsEventsOtherLinesSkipped) {
    CapturedEvents captured;
    Attempt attempt;
    EXPECT_EQ(feed(attempt,
                   {
                       R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                       ": keep-alive",
                       "event: message",
                       "",
                       delta("reasoning_content", "think"),
                       delta("content", "Hel"),
                       "data:" + delta("content", "lo").substr(5),  // no space after the colon
                       "Data: " + delta("content", "X").substr(6),  // not lower case: skipped
                       "data: {not json",
                       "data: [1,2]",
                       R"(data: {"choices":[]})",
                       R"(data:   {"choices":[{"delta":{"content":" é"}},{"delta":{"content":"second choice"}}]}   )",
                       R"(data: {"choices":[{"finish_reason":"stop","delta":{}}]})",
                       "data:  [DONE]  ",
                       delta("content", "after done"),
                   }),
              "");
    EXPECT_EQ(attempt.content, "Hello é");
    EXPECT_EQ(attempt.reasoning, "think");
    EXPECT_TRUE(attempt.reasoning_content_key);
    EXPECT_FALSE(attempt.cut_off);
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::write_text(events[0]), R"({"delta":"think","type":"api.reasoning"})");
    EXPECT_EQ(captured.joined("api.text"), "Hello é");
}

// A fragment's event is written as text straight away: it is exactly the object's own compact text.
TEST(ChatStreamLines, AFragmentEventIsTheTextOfItsObject) {
    const std::string fragments[] = {
        "plain",
        "quote \" backslash \\ slash /",
        std::string("\x01\x1f\t\n\r\b\f nul:") + std::string(1, '\0') + "end",
        "é ☃ 😀 \u2028\u2029 </script>",
        std::string(100'000, '"'),
    };
    for (const std::string& fragment : fragments) {
        CapturedEvents captured;
        Attempt attempt;
        EXPECT_EQ(feed(attempt, {delta("reasoning_content", fragment), delta("content", fragment)}), "");
        const auto lines = captured.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], json::write_text(json::Value{{"type", "api.reasoning"}, {"delta", fragment}}) + "\n");
        EXPECT_EQ(lines[1], json::write_text(json::Value{{"type", "api.text"}, {"delta", fragment}}) + "\n");
    }
}

TEST(ChatStreamLines, ReasoningUnderTheOtherKeyTheCutOffAndTheQuietFlag) {
    CapturedEvents captured;
    Attempt attempt;
    EXPECT_EQ(
        feed(
            attempt,
            {delta("reasoning", "r1"),
             R"(data: {"choices":[{"delta":{"reasoning_content":"","reasoning":"r2","content":"c"},"finish_reason":"length"}]})",
             R"(data: {"usage":{"prompt_tokens":1}})", R"(data: {"usage":{"prompt_tokens":2},"choices":[]})",
             R"(data: {"usage":null})"},
            /*quiet=*/true),
        "");
    EXPECT_EQ(attempt.reasoning, "r1r2");
    EXPECT_FALSE(attempt.reasoning_content_key);
    EXPECT_EQ(attempt.content, "c");
    EXPECT_TRUE(attempt.cut_off);
    ASSERT_TRUE(attempt.usage.has_value());
    EXPECT_EQ((*attempt.usage)["prompt_tokens"], 2);
    EXPECT_TRUE(captured.lines().empty());
}

TEST(ChatStreamLines, AnErrorChunkFailsWithItsMessage) {
    CapturedEvents captured;
    Attempt attempt;
    EXPECT_EQ(feed(attempt, {delta("content", "partial"),
                             R"(data: {"error":{"message":"The CONTEXT WINDOW is full","code":400}})"}),
              "The CONTEXT WINDOW is full");
    EXPECT_TRUE(internal::speaks_of_overflow("The CONTEXT WINDOW is full"));
    Attempt plain;
    EXPECT_EQ(feed(plain, {R"(data: {"error":"overloaded"})"}), "overloaded");
    Attempt null_error;
    EXPECT_EQ(feed(null_error, {R"(data: {"error":null,"choices":[{"delta":{"content":"ok"}}]})"}), "");
    EXPECT_EQ(null_error.content, "ok");
}

TEST(ChatStreamLines, OverflowPhrasesInAnyCase) {
    for (const char* text : {"MAX_NEW_TOKENS exceeded", "Context Length", "context_length_exceeded", "bad CONTEXT SIZE",
                             "the Context Window", "maximum context of 8k", "Prompt length 9",
                             "please REDUCE THE LENGTH", "input too long", "TOO LONG",
                             "max_new_to\xE2\x84\xAA"
                             "ens"})
        EXPECT_TRUE(internal::speaks_of_overflow(text)) << text;
    for (const char* text : {"rate limited", "context", "too  long", "contextwindow"})
        EXPECT_FALSE(internal::speaks_of_overflow(text)) << text;
}

std::vector<ReplyToolCall> calls_of(const std::vector<std::string>& deltas, std::string* failure = nullptr) {
    Attempt attempt;
    std::vector<std::string> lines;
    for (const std::string& d : deltas) lines.push_back(R"(data: {"choices":[{"delta":{"tool_calls":[)" + d + "]}}]}");
    const std::string failed = feed(attempt, lines);
    if (failure != nullptr) *failure = failed;
    return finish_tool_calls(attempt.calls.take());
}

TEST(ChatStreamToolCalls, ArgumentsCutMidStringJoinAndIndexesInterleave) {
    const auto calls = calls_of({
        R"({"index":0,"id":"a","type":"function","function":{"name":"read_","arguments":""}})",
        R"({"index":1,"id":"b","function":{"name":"grep","arguments":"{\"pat"}})",
        R"({"index":0,"function":{"name":"file","arguments":"{\"path\":\"sr"}})",
        R"({"index":1,"function":{"arguments":"tern\":\"é"}})",
        R"({"index":0,"function":{"arguments":"c/a.c\"}"}})",
        R"({"index":1,"function":{"arguments":"\"}"}})",
    });
    EXPECT_EQ(calls, (std::vector<ReplyToolCall>{{"a", "read_file", R"({"path":"src/a.c"})"},
                                                 {"b", "grep", R"({"pattern":"é"})"}}));
}

TEST(ChatStreamToolCalls, WithoutIndexTheIdDecides) {
    const auto calls = calls_of({
        R"({"id":"x","function":{"name":"bash","arguments":"{\"c"}})",
        R"({"function":{"arguments":"md\":1"}})",
        R"({"id":"x","function":{"arguments":"}"}})",  // a known id: the last entry
        R"({"id":"y","function":{"name":"glob","arguments":"{}"}})",
        R"({"function":{"arguments":""}})",
    });
    EXPECT_EQ(calls, (std::vector<ReplyToolCall>{{"x", "bash", R"({"cmd":1})"}, {"y", "glob", "{}"}}));
    // A known id that is not the last entry's still goes to the last entry.
    const auto odd = calls_of({R"({"id":"x","function":{"name":"a"}})", R"({"id":"y","function":{"name":"b"}})",
                               R"({"id":"x","function":{"arguments":"1"}})"});
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[1].id, "x");
    EXPECT_EQ(odd[1].arguments, "1");
}

TEST(ChatStreamToolCalls, SparseIndexesHugeIndexesAndMissingIds) {
    const auto sparse = calls_of({R"({"index":2,"id":"c","function":{"name":"glob","arguments":"{}"}})"});
    EXPECT_EQ(sparse, (std::vector<ReplyToolCall>{{"c", "glob", "{}"}}));

    std::string failure;
    calls_of({R"({"index":1000000,"id":"c","function":{"name":"glob"}})"}, &failure);
    EXPECT_EQ(failure, "Acme sent a tool call numbered 1000000; at most 1024 are taken");
    calls_of({R"({"index":1024,"function":{"name":"glob"}})"}, &failure);
    EXPECT_EQ(failure, "Acme sent a tool call numbered 1024; at most 1024 are taken");
    EXPECT_EQ(calls_of({R"({"index":1023,"function":{"name":"glob"}})"}, &failure).size(), 1u);
    EXPECT_EQ(failure, "");
    // Not a non-negative integer: the id rule.
    EXPECT_EQ(
        calls_of({R"({"index":-1,"function":{"name":"a"}})", R"({"index":1.0,"function":{"name":"b"}})"}).at(0).name,
        "ab");

    const auto made = calls_of(
        {R"({"function":{"name":"bash","arguments":"{}"}})", R"({"index":1,"id":"","function":{"name":"ls"}})"});
    ASSERT_EQ(made.size(), 2u);
    std::set<std::string> ids;
    for (const auto& call : made) {
        ASSERT_EQ(call.id.size(), 37u);
        EXPECT_TRUE(call.id.starts_with("call_"));
        EXPECT_EQ(call.id.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(call.id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST(ChatStreamRetryAfter, DigitsFirstThenHttpDates) {
    struct Case {
        const char* header;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {
        {"7", 7},
        {"  +15 ", 15},
        {"\t0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"15.5", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"soon", std::nullopt},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.header), c.seconds) << '"' << c.header << '"';

    char date[64];
    const std::time_t ahead = std::time(nullptr) + 10;
    std::tm parts{};
    gmtime_r(&ahead, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    const auto seconds = retry_after_seconds(date);
    ASSERT_TRUE(seconds.has_value()) << date;
    EXPECT_GE(*seconds, 8u);
    EXPECT_LE(*seconds, 10u);
}

TEST(ChatStreamUsage, TheReportSplitsThePromptAndEachEventHasItsOwnId) {
    CapturedEvents captured;
    struct Case {
        const char* usage;
        std::uint64_t total;
        const char* counts;  // cacheRead, cacheWrite, context, input, output
    };
    const Case cases[] = {
        {R"({"prompt_tokens":1000,"completion_tokens":50,"prompt_tokens_details":{"cached_tokens":800}})", 1050,
         R"({"cacheRead":800,"cacheWrite":0,"context":1000,"input":200,"output":50})"},
        {R"({"prompt_tokens":1000,"prompt_cache_hit_tokens":600})", 1000,
         R"({"cacheRead":600,"cacheWrite":0,"context":1000,"input":400,"output":0})"},
        {R"({"prompt_tokens":1000,"prompt_tokens_details":{"cached_tokens":900,"cache_write_tokens":300}})", 1000,
         R"({"cacheRead":900,"cacheWrite":300,"context":1000,"input":0,"output":0})"},
        {R"({"prompt_tokens":12.0,"completion_tokens":3})", 3,
         R"({"cacheRead":0,"cacheWrite":0,"context":0,"input":0,"output":3})"},
        // A cache count of the wrong kind passes the choice on.
        {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":"80"},"prompt_cache_hit_tokens":-1,"cached_tokens":30})",
         100, R"({"cacheRead":30,"cacheWrite":0,"context":100,"input":70,"output":0})"},
        {R"({"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551615,"prompt_tokens_details":{"cached_tokens":18446744073709551615,"cache_write_tokens":1}})",
         UINT64_MAX,
         R"({"cacheRead":18446744073709551615,"cacheWrite":1,"context":18446744073709551615,"input":0,"output":18446744073709551615})"},
        {R"({})", 0, R"({"cacheRead":0,"cacheWrite":0,"context":0,"input":0,"output":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        captured.clear();
        EXPECT_EQ(report_usage(json::parse(c.usage).value()), c.total);
        const auto events = captured.events();
        ASSERT_EQ(events.size(), 1u);
        json::Value counts = events[0];
        EXPECT_EQ(counts["type"], "api.usage");
        counts.erase("type");
        counts.erase("id");
        EXPECT_EQ(json::write_text(counts), c.counts);
    }
    captured.clear();
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) report_usage(json::Value::object());
    for (const auto& event : captured.events()) {
        const std::string id = event["id"];
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace morvellan_server::harness::agent::request
