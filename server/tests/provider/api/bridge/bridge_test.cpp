// The `--api-bridge` child as the application runs it: its first line, its later input lines and
// how it ends, with scripted turn loops in place of the built-in agent.
#include "provider/api/bridge/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/api/bridge/bridge_child.h"
#include "support/read_file.h"
#include "support/record_cases.h"
#include "system/process/command.h"

namespace morvellan_server::provider::api {
namespace {

namespace child = morvellan_test::bridge_child;
using child::Input;
using child::line;
using child::Output;
using child::request;

bool nothing_under(const std::filesystem::path& folder) {
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

TEST(ApiBridgeFirstLine, WhatIsNoTurnIsOneErrorLineAndStatusOne) {
    const json::Value whole = request();
    json::Value with_error = whole;
    with_error["error"] = "The provider is gone";
    struct Row {
        const char* name;
        std::string input;
        std::string message;
        bool positioned = false;  // the reader's error: its " at line L column C" left out
    };
    const std::vector<Row> rows = {
        {"empty input", "", "The API agent got no turn"},
        {"not UTF-8", "\xff\xfe" + line(whole), "The API agent got no turn"},
        {"a lone line feed", "\n", "Bad turn for the API agent: EOF while parsing a value", true},
        {"an error string beside a whole request", line(with_error), "The provider is gone"},
        {"a request that does not read", line({{"model", "m"}}), "Bad turn for the API agent: missing field `baseUrl`",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const child::Run run = child::run("echo", row.input);
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.status.code, 1);
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(run.events[0]["type"], "api.error");
        const std::string message = run.events[0].value("message", std::string());
        EXPECT_EQ(row.positioned ? morvellan_test::without_position(message) : message, row.message);
        EXPECT_EQ(run.error_output, "");
        EXPECT_TRUE(nothing_under(child::sessions_dir()));
    }
}

TEST(ApiBridgeFirstLine, AnErrorOfNullBesideAWholeRequestRuns) {
    json::Value first = request();
    first["error"] = nullptr;
    const child::Run run = child::run("echo", line(first));
    EXPECT_EQ(run.status.code, 0);
    EXPECT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.closed"}));
}

TEST(ApiBridgeFirstLine, ATwentyMebibyteRequestLineIsReadWhole) {
    // Characters of one to four bytes, so a buffer seam falls inside some of them.
    std::string text;
    while (text.size() < (std::size_t{20} << 20)) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const child::Run run = child::run("echo", line(request({{"text", text}})) + line({{"type", "steer"}}));
    EXPECT_EQ(run.status.code, 0);
    ASSERT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.input", "test.closed"}));
    EXPECT_TRUE(run.events[0]["text"] == text);
}

TEST(ApiBridgeFirstLine, AWholeRequestFillsTheTurn) {
    const json::Value mcp{{"name", "docs__search"},
                          {"server", "docs"},
                          {"tool", "search"},
                          {"description", "Search"},
                          {"parameters", {{"type", "object"}}},
                          {"readOnly", true}};
    const std::string root = (morvellan_test::test_dir() / "project").string();
    const child::Run run = child::run(
        "echo", line(request({{"plan", true}, {"compactWindow", 5000}, {"mcpTools", json::Value::array({mcp})}})));
    ASSERT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.closed"}));
    const json::Value& turn = run.events[0];
    // A new session: a version 4 UUID in lower case, whose file is not looked at.
    const std::string id = turn["sessionId"];
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-');
        else
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(turn["sessionFile"], (child::sessions_dir() / (id + ".json")).string());
    EXPECT_EQ(turn["found"], false);
    EXPECT_EQ(turn["conversation"], json::Value::array());
    EXPECT_EQ(turn["context"], 0);
    EXPECT_EQ(turn["folder"], root);
    EXPECT_EQ(turn["compactWindow"], 5000);
    // The built-in tools of plan mode, then the MCP tool.
    const json::Value& tools = turn["tools"];
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools.back(), "docs__search");
    EXPECT_NE(std::find(tools.begin(), tools.end(), "propose_plan"), tools.end());
    EXPECT_NE(turn.value("systemPrompt", std::string()).find(root), std::string::npos);
    EXPECT_EQ(run.error_output, "");
}

TEST(ApiBridgeInput, LaterLinesReachTheLoopInOrder) {
    const json::Value steer{{"text", "and the docs"}, {"type", "steer"}};
    // In the same write as the request; plain text and an empty line dropped, an array kept, CRLF.
    const std::string bytes = line(request()) + line(steer) + "just words\n\n[1,2]\r\n" + R"({"type":"x"})";
    const child::Run run = child::run("echo", bytes);
    EXPECT_EQ(run.status.code, 0);
    ASSERT_EQ(child::types(run),
              (std::vector<std::string>{"test.turn", "test.input", "test.input", "test.input", "test.closed"}));
    EXPECT_EQ(run.events[1]["value"], steer);
    EXPECT_EQ(run.events[2]["value"], json::Value::array({1, 2}));
    EXPECT_EQ(run.events[3]["value"], (json::Value{{"type", "x"}}));
}

TEST(ApiBridgeInput, ALaterLineNotUtf8EndsTheReaderWhileInputStaysOpen) {
    const std::string bytes = line(request()) + line({{"n", 1}}) + "{\"n\":\"\xff\"}\n" + line({{"n", 3}});
    const child::Run run = child::run("echo", bytes, Input::KeepOpen);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status.code, 0);
    ASSERT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.input", "test.closed"}));
    EXPECT_EQ(run.events[1]["value"], (json::Value{{"n", 1}}));
}

TEST(ApiBridgeInput, InputClosedAfterTheRequestIsAClosedChannel) {
    const child::Run run = child::run("echo", line(request()));
    EXPECT_EQ(run.status.code, 0);
    EXPECT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.closed"}));
}

TEST(ApiBridgeEnding, TheLoopsOutcomeIsTheStatus) {
    // No loop named, or one not known, is the real loop: a session it cannot find is one line.
    const json::Value lost = request({{"sessionId", "gone"}});
    const json::Value lost_line{{"type", "api.session_lost"}};
    struct Row {
        const char* loop;
        json::Value first;
        int code;
        std::vector<json::Value> events;
    };
    const std::vector<Row> rows = {
        {"fail", request(), 1, {child::error_event("The scripted loop failed")}},
        {"", lost, 0, {lost_line}},
        {"bogus", lost, 0, {lost_line}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.loop);
        const child::Run run = child::run(row.loop, line(row.first));
        EXPECT_EQ(run.status.code, row.code);
        EXPECT_EQ(run.events, row.events);
        EXPECT_EQ(run.error_output, "");
        EXPECT_TRUE(nothing_under(child::sessions_dir()));
    }
    const child::Run echoed = child::run("echo", line(request()));
    EXPECT_EQ(echoed.status.code, 0);
}

TEST(ApiBridgeEnding, TheLoopReturningWhileTheReaderBlocksEndsAtOnce) {
    for (const char* loop : {"save", "fail"}) {
        SCOPED_TRACE(loop);
        const child::Run run = child::run(loop, line(request()), Input::KeepOpen);
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.status.signal, std::nullopt);
        EXPECT_EQ(run.status.code, std::string_view(loop) == "save" ? 0 : 1);
        EXPECT_EQ(run.error_output, "");
    }
}

TEST(ApiBridgeEnding, OutputClosedByTheParentStillGivesTheStatus) {
    // The save loop writes two lines into a closed pipe and still saves and succeeds; the failing
    // loop's error line is lost and the status stays.
    const child::Run saved = child::run("save", line(request()), Input::KeepOpen, Output::Closed);
    EXPECT_EQ(saved.status.signal, std::nullopt);
    EXPECT_EQ(saved.status.code, 0);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(child::sessions_dir()))
        files += entry.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(files, 1u);
    const child::Run failed = child::run("fail", line(request()), Input::Close, Output::Closed);
    EXPECT_EQ(failed.status.signal, std::nullopt);
    EXPECT_EQ(failed.status.code, 1);
}

TEST(ApiBridgeEnding, AnInputThreadThatCannotStartEndsWithTwoAndNoLine) {
    // With a stack limit of 1 TiB, glibc asks for that much stack for each new thread, which the
    // kernel's overcommit check refuses; the main thread runs on as before.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory layout does not start under a 1 TiB stack limit";
#endif
    if (morvellan_test::read_file("/proc/sys/vm/overcommit_memory").starts_with("1"))
        GTEST_SKIP() << "memory is overcommitted without a check here, so the thread would start";
    system::process::Command limited = child::command("save");
    const std::string program = limited.program;
    limited.program = "sh";
    limited.args = {"-c", "ulimit -s 1073741824 && exec \"$0\" --api-bridge", program};
    const child::Run run = child::run(limited, line(request()));
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status.code, 2);
    EXPECT_EQ(run.events, std::vector<json::Value>{});
    EXPECT_EQ(run.error_output, "");
    EXPECT_TRUE(nothing_under(child::sessions_dir()));
}

}  // namespace
}  // namespace morvellan_server::provider::api
