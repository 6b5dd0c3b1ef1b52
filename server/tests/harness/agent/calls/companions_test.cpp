// Forwarded calls, plugin hooks, questions and screenshots, each through run_tool_call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "harness/agent/calls/app.h"
#include "harness/agent/calls/forward.h"
#include "harness/agent/calls/hooks.h"
#include "harness/agent/calls/questions.h"
#include "harness/agent/calls/run_tool_call.h"
#include "harness/tools/computer/x_server.h"
#include "harness/tools/dispatch.h"
#include "logging/thread.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "system/helpers.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::calls {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using morvellan_test::App;
using types::HookEvent;

Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(AgentCallsForwarded, CallsGoToTheirServerAndRepliesBecomeResults) {
    App app;
    app.offer({.name = "mcp__docs__search", .server = "docs", .tool = "search"});
    const struct {
        const char* name;
        const char* arguments;
        Value reply;  // its members besides type and id
        Value call;   // the "api.mcp_call" line's server, tool and arguments
        ToolResult result;
    } cases[] = {
        {"job_list",
         "{}",
         {{"output", "no jobs"}, {"error", false}},
         {{"server", "morvellan"}, {"tool", "job_list"}, {"arguments", Value::object()}},
         {false, "no jobs"}},
        {"job_output",
         R"({"id":"7","b":[1]})",
         {{"output", "failed"}, {"error", true}},
         {{"server", "morvellan"}, {"tool", "job_output"}, {"arguments", parse(R"({"id":"7","b":[1]})")}},
         {true, "failed"}},
        {"job_kill",
         R"({"id":"7"})",
         {{"output", "x"}, {"error", "true"}},
         {{"server", "morvellan"}, {"tool", "job_kill"}, {"arguments", parse(R"({"id":"7"})")}},
         {false, "x"}},
        {"request_secret",
         R"({"label":"Token","timeoutMs":5})",
         {{"output", 5}},
         {{"server", "morvellan"},
          {"tool", "request_secret"},
          {"arguments", parse(R"({"label":"Token","timeoutMs":5})")}},
         {false, ""}},
        {"mcp__docs__search",
         R"({"q":"x"})",
         {{"allow", true}, {"output", "found"}},
         {{"server", "docs"}, {"tool", "search"}, {"arguments", parse(R"({"q":"x"})")}},
         {false, "found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.clear();
        app.answer([&](const Value& event) -> std::optional<Value> {
            Value reply = c.reply;
            reply["type"] = "reply";
            reply["id"] = event["id"];
            return reply;
        });
        EXPECT_EQ(app.call("f1", c.name, c.arguments).text, c.result.text);
        Value call = c.call;
        call["type"] = "api.mcp_call";
        call["id"] = "f1";
        EXPECT_EQ(app.last("api.mcp_call"), call);
        EXPECT_EQ(app.last("api.tool_done")["error"], c.result.error);
    }
    // A reply for another call is passed over; steering that comes meanwhile is kept for the loop.
    app.answer(nullptr);
    app.turn.input->send(Value{{"type", "reply"}, {"id", "other"}, {"output", "not mine"}});
    app.turn.input->send(Value{{"type", "steer"}, {"text", "hurry"}});
    app.turn.input->send(Value{{"type", "reply"}, {"id", "f2"}, {"output", "mine"}});
    EXPECT_EQ(app.call("f2", "job_list", "{}").text, "mine");
    ASSERT_EQ(app.turn.pending_input.size(), 1u);
}

// The application ends the input while a call waits: the waits give their ended-turn texts, and
// every later wait ends at once.
TEST(AgentCallsForwarded, InputClosedDuringAWait) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    std::thread closer = logging::spawn_joinable("closer", "test", [&] {
        if (app.wait_for_events(2)) app.turn.input->close();  // "api.tool", then the call's line
    });
    const std::string bash = app.call("b", "bash", R"({"command":"sleep 1"})").text;
    closer.join();
    EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.check", "api.tool_done"}));
    // The check itself was cut short: not allowed.
    EXPECT_EQ(bash,
              "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.");
    EXPECT_TRUE(app.turn.input_closed);

    const struct {
        const char* name;
        const char* arguments;
        std::string_view text;
    } cases[] = {
        {"job_output", R"({"id":"1"})", kEndedBeforeTool},
        {"request_secret", R"({"label":"x"})", kEndedBeforeUser},
        {"ask_user", R"({"questions":[{"question":"?"}]})", kEndedBeforeUser},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.call("x", c.name, c.arguments).text, c.text) << c.name;
        EXPECT_EQ(app.last("api.tool_done")["error"], true);
    }

    App second;
    second.turn.request.mode = types::AccessMode::FullAccess;
    second.answer([](const Value& event) -> std::optional<Value> {  // allows the check; the call then waits
        if (event["type"] == "api.mcp_call") return std::nullopt;
        return Value{{"type", "reply"}, {"id", event["id"]}, {"allow", true}};
    });
    std::thread closer2 = logging::spawn_joinable("closer", "test", [&] {
        if (second.wait_for_events(3)) second.turn.input->close();
    });
    EXPECT_EQ(second.call("b", "bash", R"({"command":"sleep 1"})").text, kEndedBeforeTool);
    closer2.join();
    EXPECT_EQ(second.types(), (std::vector<std::string>{"api.tool", "api.check", "api.mcp_call", "api.tool_done"}));
}

std::string marker(const std::string& name) { return (morvellan_test::test_dir() / name).string(); }

types::AgentHook hook(HookEvent event, std::optional<std::string> matcher, const std::string& body) {
    static int n = 0;
    const stdfs::path script = morvellan_test::test_dir() / ("hook" + std::to_string(n++) + ".sh");
    morvellan_test::write_script(script, body);
    return {.event = event,
            .matcher = std::move(matcher),
            .action = types::CommandAction{"'" + script.string() + "'"},
            .timeoutSecs = 60};
}

TEST(AgentCallsHooks, MatchersAreAnchoredRegularExpressions) {
    const std::string many_a(5'000, 'a');
    const struct {
        std::optional<std::string> matcher;
        const char* tool;
        bool applies;
    } cases[] = {
        {std::nullopt, "anything", true},
        {"bash", "bash", true},
        {"bash", "bashx", false},
        {"bash", "xbash", false},
        {"edit_file|write_file", "write_file", true},
        {"edit", "edit_file", false},
        {".*Bash.*", "Bash", true},
        {".*Bash.*", "bash", false},
        {"(", "(", false},
        {"a{2,1}", "aa", false},
        {"(a+)+$", many_a.c_str(), true},
    };
    morvellan_test::LogCapture log;
    for (const auto& c : cases) {
        const types::AgentHook h{
            .event = HookEvent::PreToolUse, .matcher = c.matcher, .action = types::CommandAction{"x"}};
        EXPECT_EQ(hook_applies(h, c.tool), c.applies) << c.matcher.value_or("none");
    }
    EXPECT_NE(log.text().find("the matcher ( is not a regular expression"), std::string::npos) << log.text();
}

TEST(AgentCallsHooks, RefusalsRunOnlyTheFirstAndPostTextIsAppended) {
    App app;
    morvellan_test::write_file(app.root / "a.txt", "x\n");
    const std::string payload_file = marker("payload");
    app.turn.request.hooks = {
        hook(HookEvent::PostToolUse, std::nullopt, "touch '" + marker("post-ran-before") + "'\n"),
        hook(HookEvent::PreToolUse, "(", "touch '" + marker("invalid-ran") + "'\nexit 2\n"),
        hook(HookEvent::PreToolUse, "read_file", "cat > '" + payload_file + "'\necho 'not here' >&2\nexit 2\n"),
        hook(HookEvent::PreToolUse, "read_file", "touch '" + marker("second-ran") + "'\nexit 2\n"),
    };
    EXPECT_EQ(app.call("h1", "read_file", R"({"path":"a.txt"})"), (CallOutcome{"not here", false}));
    EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
    EXPECT_EQ(app.last("api.tool_done"),
              (Value{{"type", "api.tool_done"}, {"id", "h1"}, {"error", true}, {"output", "not here"}}));
    EXPECT_FALSE(stdfs::exists(marker("second-ran")));
    EXPECT_FALSE(stdfs::exists(marker("invalid-ran")));
    EXPECT_FALSE(stdfs::exists(marker("post-ran-before")));
    EXPECT_EQ(parse(morvellan_test::read_file(payload_file)), (Value{{"session_id", app.turn.session_id},
                                                                     {"cwd", app.turn.request.root},
                                                                     {"tool_name", "read_file"},
                                                                     {"tool_input", {{"path", "a.txt"}}},
                                                                     {"hook_event_name", "PreToolUse"}}));
    EXPECT_EQ(app.turn.repeat_count, 0u);

    // A refusal by the JSON answer, in bytes that are not UTF-8: valid text for the model and the event.
    app.turn.request.hooks = {
        hook(HookEvent::PreToolUse, "glob", R"(printf '{"decision":"block","reason":"no"}'; exit 0)"),
        hook(HookEvent::PreToolUse, "grep", "printf 'bad \\377 byte' >&2; exit 2\n")};
    EXPECT_EQ(app.call("h2", "glob", R"({"pattern":"*"})").text, "no");
    const std::string bad = app.call("h3", "grep", R"({"pattern":"x"})").text;
    EXPECT_EQ(bad, "bad \uFFFD byte");
    EXPECT_EQ(app.last("api.tool_done")["output"], bad);

    // PostToolUse: the tool ran, its text gets the hook's after an empty line, the flag stays.
    const std::string post_payload = marker("post-payload");
    app.turn.request.hooks = {
        hook(HookEvent::PostToolUse, "bash", "touch '" + marker("bash-hook-ran") + "'\nexit 2\n"),
        hook(HookEvent::PostToolUse, "list_dir",
             "cat > '" + post_payload + "'\necho '{\"decision\":\"block\",\"reason\":\"look again\"}'\n"),
    };
    const std::string listed = tools::dispatch::run_tool("list_dir", Value::object(), app.root).value();
    EXPECT_EQ(app.call("h4", "list_dir", "{}").text, listed + "\n\nlook again");
    EXPECT_EQ(app.last("api.tool_done")["error"], false);
    const Value post = parse(morvellan_test::read_file(post_payload));
    EXPECT_EQ(post["tool_response"], listed);
    EXPECT_EQ(post["hook_event_name"], "PostToolUse");
    EXPECT_EQ(app.call("h5", "bashx", "{}").text, "There is no tool named bashx");
    EXPECT_FALSE(stdfs::exists(marker("bash-hook-ran")));
}

TEST(AgentCallsQuestions, RecordsAndAnswers) {
    const Value questions = parse(R"([
        {"header":"H","question":"Which?","options":[{"label":"a"}],"multi_select":true},
        5,
        {"question":7,"multi_select":"true","options":null,"extra":1}
    ])");
    const auto records = question_records(questions);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].to_value(), (Value{{"id", "q0"},
                                            {"header", "H"},
                                            {"question", "Which?"},
                                            {"options", parse(R"([{"label":"a"}])")},
                                            {"multiSelect", true}}));
    EXPECT_EQ(records[1].to_value(),
              (Value{{"id", "q1"}, {"header", ""}, {"question", ""}, {"options", nullptr}, {"multiSelect", false}}));
    EXPECT_EQ(records[2].id, "q2");
    EXPECT_FALSE(records[2].multiSelect);
    EXPECT_TRUE(question_records(parse(R"("q")")).empty());

    EXPECT_EQ(answer_lines(records, parse(R"({"allow":true})")),
              (std::vector<std::string>{"Which?: (no answer)", ": (no answer)", ": (no answer)"}));
    EXPECT_EQ(answer_lines(records, parse(R"({"answers":{"q0":[1,"a",null,"b"],"q1":"x","q2":[""]}})")),
              (std::vector<std::string>{"Which?: a, b", ": (no answer)", ": "}));
}

TEST(AgentCallsQuestions, AskUserThroughTheCall) {
    App app;
    for (const char* arguments : {R"({"questions":[]})", R"({"questions":"what?"})", "{}"}) {
        app.clear();
        EXPECT_EQ(app.call("a", "ask_user", arguments).text, "Give at least one question");
        EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
        EXPECT_EQ(app.last("api.tool_done")["error"], true);
    }
    const std::string asked = R"({"questions":[{"question":"Colour?"},{"question":"Size?"}]})";
    const struct {
        const char* reply;
        const char* text;
        bool error;
    } cases[] = {
        {R"({"allow":true,"answers":{"q0":["red","blue"],"q1":[3]}})",
         "The user answered:\nColour?: red, blue\nSize?: (no answer)", false},
        {R"({"allow":false,"answers":{"q0":["red"]}})",
         "The user dismissed the questions. Carry on with your best judgment.", true},
        {R"({"answers":{"q0":["red"]}})", "The user dismissed the questions. Carry on with your best judgment.", true},
    };
    for (const auto& c : cases) {
        app.clear();
        app.answer([&](const Value& event) -> std::optional<Value> {
            Value reply = parse(c.reply);
            reply["type"] = "reply";
            reply["id"] = event["id"];
            return reply;
        });
        app.turn.last_call.clear();  // the same questions again are no repeat here
        EXPECT_EQ(app.call("q", "ask_user", asked).text, c.text);
        EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.question", "api.tool_done"}));
        EXPECT_EQ(app.last("api.question")["questions"].size(), 2u);
        EXPECT_EQ(app.last("api.question")["id"], "q");
        EXPECT_EQ(app.last("api.tool_done")["error"], c.error);
    }
    // A secret request is forwarded unchanged and never asked for.
    app.clear();
    app.answer([](const Value& event) -> std::optional<Value> {
        return Value{{"type", "reply"}, {"id", event["id"]}, {"output", "stored"}};
    });
    EXPECT_EQ(app.call("s", "request_secret", R"({"label":"Key","placeholder":"sk-"})").text, "stored");
    EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.mcp_call", "api.tool_done"}));
    EXPECT_EQ(app.last("api.mcp_call")["arguments"], parse(R"({"label":"Key","placeholder":"sk-"})"));
}

// computer_screenshot writes into the cache folder's private "screenshots", never into the
// project or the current folder.
TEST(AgentCallsScreenshots, ScreenshotsGoToThePrivateCacheFolder) {
    morvellan_test::XServer server("320x200x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    const stdfs::path cache = morvellan_test::test_dir() / "cache-base";
    morvellan_test::ScopedEnv xdg("XDG_CACHE_HOME", cache.string());
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    app.allow_all();
    morvellan_test::ScopedCwd cwd(app.root);
    const std::string text = app.call("s", "computer_screenshot", "{}").text;
    const auto folder = tools::dispatch::screenshots_folder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->string().starts_with(cache.string())) << folder->string();
    const std::string prefix = "Screenshot written to " + folder->string() + "/screen-";
    const std::string suffix = ".png. Read it with read_file to see the screen.";
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    const stdfs::path file = text.substr(22, text.size() - 22 - suffix.size() + 4);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(stdfs::is_empty(app.root));

    // The model reads it back as an image.
    app.call("r", "read_file", Value{{"path", file.string()}}.dump());
    EXPECT_EQ(app.turn.pending_images.size(), 1u);
}

TEST(AgentCallsScreenshots, NoCacheFolderNoScreenshot) {
    morvellan_test::ScopedEnv no_xdg("XDG_CACHE_HOME", std::nullopt);
    morvellan_test::ScopedEnv no_home("HOME", "relative");
    EXPECT_FALSE(tools::dispatch::screenshots_folder());
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    app.allow_all();
    EXPECT_EQ(app.call("s", "computer_screenshot", "{}").text, "There is no cache folder to write the screenshot in");
}

}  // namespace
}  // namespace morvellan_server::harness::agent::calls
