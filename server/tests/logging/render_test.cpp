#include "logging/files/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "json/value.h"
#include "logging/files/time.h"

namespace {

using namespace morvellan_server;
using namespace morvellan_server::logging::files;
using morvellan_server::logging::LogLevel;

class Render : public ::testing::Test {
protected:
    void SetUp() override {
        // One hour east of UTC, whatever the machine's zone.
        setenv("TZ", "UTC-1", 1);
        tzset();
    }
};

LogEntry entry(LogBody body, LogLevel level = LogLevel::Debug) {
    LogEntry e;
    e.body = std::move(body);
    e.level = level;
    e.time = 0;
    return e;
}

constexpr std::string_view kEpoch = "1970-01-01 01:00:00.000 ";

// The line after its time stamp.
std::string rest(const std::optional<std::string>& line) {
    if (!line) return "<none>";
    EXPECT_EQ(line->substr(0, kEpoch.size()), kEpoch);
    return line->substr(kEpoch.size());
}

TEST_F(Render, TimeInLocalZoneToTheMillisecond) {
    EXPECT_EQ(format_log_time(0), "1970-01-01 01:00:00.000");
    EXPECT_EQ(format_log_time(1735786445678), "2025-01-02 03:54:05.678");
    // No date holds this; the current time stands in.
    EXPECT_EQ(format_log_time(UINT64_MAX).size(), 23u);
    EXPECT_EQ(format_now().size(), 23u);
}

TEST_F(Render, PrefixWithPidChatAndMessage) {
    LogEntry e = entry(outline_body("some stderr text of 42 characters exactly"));
    e.process_id = 4242;
    e.chat_id = "3f2a9c1d-aaaa-bbbb";
    e.message_id = "77ab01ce-cccc";
    e.source = "out";
    EXPECT_EQ(rest(render_entry(e)), "[debug] [pid 4242] [thread 3f2a9c1d] [message 77ab01ce] out: <41 chars>");
}

TEST_F(Render, ShortChatIdWholeAndSourceRules) {
    LogEntry e = entry(text_body("hello"), LogLevel::Info);
    e.chat_id = "abc";
    EXPECT_EQ(rest(render_entry(e)), "[info] [thread abc] hello");
    e.source = "chat";
    e.body.text.clear();
    EXPECT_EQ(rest(render_entry(e)), "[info] [thread abc] chat");
    e.chat_id.reset();
    e.source.clear();
    e.body.text = "a\nb\r\nc";
    EXPECT_EQ(rest(render_entry(e)), "[info] a\\nb\r\\nc");
}

TEST_F(Render, RawJsonCompactedInOrderAndScrubbed) {
    const std::string raw = "{ \"z\": 1,\n  \"a\": \"" + std::string(310, 'x') + "\", \"apiKey\": \"sk\" }  \n";
    EXPECT_EQ(
        rest(render_entry(entry(raw_body(raw), LogLevel::Trace))),
        "[trace] {\"z\":1,\"a\":\"" + std::string(300, 'x') + "\xE2\x80\xA6(+10 chars)\",\"apiKey\":\"[REDACTED]\"}");
}

TEST_F(Render, RawNonObjectsAreText) {
    EXPECT_EQ(rest(render_entry(entry(raw_body("\"a json string\""), LogLevel::Trace))), "[trace] \"a json string\"");
    EXPECT_EQ(rest(render_entry(entry(raw_body("12"), LogLevel::Trace))), "[trace] 12");
    EXPECT_EQ(rest(render_entry(entry(raw_body("{\"a\":1} trailing"), LogLevel::Trace))), "[trace] {\"a\":1} trailing");
    const std::string long_text(4005, 'y');
    EXPECT_EQ(rest(render_entry(entry(raw_body(long_text), LogLevel::Trace))),
              "[trace] " + std::string(4000, 'y') + "\xE2\x80\xA6(+5 chars)");
}

TEST_F(Render, OutlineKeepsNamesEndingInIdAndCountsTheRest) {
    const std::string line =
        R"({"type":"assistant","session_id":"s-1","message":{"role":"user","content":[{"type":"text","text":"hi there"}],"toolUseId":"t9","ID":"X"},"apiKey":"sk-1","n":3,"ok":true,"nested":{"id":{"deep":"kept?"}}})";
    EXPECT_EQ(
        rest(render_entry(entry(outline_body(line)))),
        R"([debug] {"type":"assistant","session_id":"s-1","message":{"role":"user","content":[{"type":"text","text":"<8 chars>"}],"toolUseId":"t9","ID":"X"},"apiKey":"[REDACTED]","n":3,"ok":true,"nested":{"id":{"deep":"<5 chars>"}}})");
}

TEST_F(Render, OutlineShowingAnErrorIsWrittenWholeAtError) {
    const std::string failed = R"({"type":"result","is_error":true,"result":"boom"})";
    EXPECT_EQ(rest(render_entry(entry(outline_body(failed)))), "[error] " + failed);
    EXPECT_EQ(rest(render_entry(entry(outline_body(R"({"status":"Failed","text":"x"})")))),
              R"([error] {"status":"Failed","text":"x"})");
    // A tool's result is the tool's output, not an error of the agent.
    const std::string tool = R"({"type":"tool_result","is_error":true,"content":"boom"})";
    EXPECT_EQ(rest(render_entry(entry(outline_body(tool)))),
              R"([debug] {"type":"tool_result","is_error":true,"content":"<4 chars>"})");
}

TEST_F(Render, ErrorOutlineWithoutAnErrorInItsJsonIsNotWritten) {
    EXPECT_FALSE(render_entry(entry(outline_body("error: something failed"), LogLevel::Error)));
    EXPECT_FALSE(render_entry(entry(outline_body(R"({"text":"error failed"})"), LogLevel::Error)));
    EXPECT_TRUE(render_entry(entry(outline_body(R"({"subtype":"error_during_execution"})"), LogLevel::Error)));
}

TEST_F(Render, OutlinePlainTextCountsCharacters) {
    EXPECT_EQ(rest(render_entry(entry(outline_body("\xC3\xA9t\xC3\xA9")))), "[debug] <3 chars>");
}

TEST(RenderJson, ShowsError) {
    auto shows = [](const char* text) { return json_shows_error(*log_line_from_json(text)); };
    EXPECT_TRUE(shows(R"([1, {"a": {"is_error": true}}])"));
    EXPECT_FALSE(shows(R"({"is_error": "true", "message": "error"})"));
    EXPECT_TRUE(shows(R"({"type": {"status": "FAIL"}})"));
    EXPECT_FALSE(shows(R"({"a": {"type": "tool_result", "b": {"is_error": true}}})"));
    EXPECT_FALSE(shows(R"("error")"));
}

TEST(RenderJson, MentionsError) {
    EXPECT_TRUE(mentions_error("Request FAILED"));
    EXPECT_TRUE(mentions_error("an Error"));
    EXPECT_FALSE(mentions_error("all good"));
    EXPECT_FALSE(mentions_error("fai l"));
}

}  // namespace
