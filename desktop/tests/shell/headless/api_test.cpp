// An api chat end to end through morvellan-headless: a provider for the chat-completions stand-in
// in providers.json, server-everything in the MCP pool, and the shell's own `--api-bridge` child
// running the built-in agent's turns, driven only through the shell's commands; computer use on a
// private Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/tools/computer/x_server.h"
#include "json/value.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/chat_completions_standin.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
namespace json = morvellan_server::json;
using morvellan_test::ChatCompletionsStandin;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::test_marker;
using EnvChange = morvellan_server::system::process::EnvChange;
using Answer = ChatCompletionsStandin::Answer;

constexpr std::string_view kKey = "sk-standin-7f3a";

Answer streamed(std::vector<std::string> events) {
    Answer answer = Answer::stream(std::move(events));
    answer.streamed_only = true;
    return answer;
}
Answer text(const std::string& reply) { return streamed(ChatCompletionsStandin::text_stream({reply})); }
Answer call(const std::string& id, const std::string& name, const json::Value& arguments) {
    return streamed(ChatCompletionsStandin::tool_call_stream(
        {{{"index", 0},
          {"id", id},
          {"type", "function"},
          {"function", {{"name", name}, {"arguments", json::write_text(arguments)}}}}}));
}

class HeadlessApi : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(program, "mcp-server-everything");
        everything_ = program;
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(project_);
        morvellan_test::write_file(project_ / "notes.txt", "the notes say alpha\n");
        // The provider commands come later: the file is written as the application writes it.
        const json::Value provider{{"id", "standin"},
                                   {"name", "Stand-in"},
                                   {"preset", "custom"},
                                   {"baseUrl", model_.base_url()},
                                   {"enabled", true},
                                   {"models", json::Value::array({json::Value{{"id", "m"}}})},
                                   {"headers", json::Value::array()},
                                   {"keyEnv", "STANDIN_API_KEY"},
                                   {"systemPrompt", ""}};
        morvellan_test::write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "morvellan" / "providers.json",
                                   json::write_text(json::Value{{"providers", json::Value::array({provider})}}));
    }

    HeadlessClient& start() {
        answered_ = 0;
        const std::string marker = test_marker();
        shell_.emplace(MORVELLAN_HEADLESS_BINARY,
                       std::vector<EnvChange>{
                           {"STANDIN_API_KEY", std::string(kKey)},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)},
                       });
        return *shell_;
    }

    // Answers every approval of the chat not answered before with yes until its turn completes;
    // their titles. `before_answer` runs first for each.
    std::optional<std::vector<std::string>> run_turn(const std::string& chat, std::size_t turn,
                                                     const std::function<void(const Json&)>& before_answer = {}) {
        std::vector<std::string> titles;
        std::size_t& answered = answered_;
        for (;;) {
            std::vector<Json> approvals;
            std::size_t completed = 0;
            const bool moved = shell_->wait_for([&](const std::vector<Json>& lines) {
                approvals.clear();
                completed = 0;
                for (const Json& line : lines) {
                    if (!line.is_object() || line.value("event", "") != "agent-event") continue;
                    const Json& payload = line["payload"];
                    if (payload.value("threadId", "") != chat) continue;
                    const std::string type = payload["event"].value("type", "");
                    if (type == "approvalRequested") approvals.push_back(payload["event"]["approval"]);
                    if (type == "turnCompleted") ++completed;
                }
                return approvals.size() > answered || completed >= turn;
            });
            if (!moved) return std::nullopt;
            if (completed >= turn) return titles;
            const Json& approval = approvals[answered++];
            titles.push_back(approval.value("title", ""));
            if (before_answer) before_answer(approval);
            EXPECT_EQ(
                shell_->ok("respond_approval", {{"threadId", chat}, {"approvalId", approval["id"]}, {"allow", true}}),
                Json(nullptr));
        }
    }

    // The server's status once it left "starting" (hang guard: 60 s).
    std::string settled(const std::string& name) {
        const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
        for (;;) {
            for (const Json& entry : shell_->ok("list_mcp_servers")) {
                if (entry["name"] == name && entry["status"] != "starting") return entry["status"];
            }
            if (std::chrono::steady_clock::now() > guard) return "starting";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void expect_nothing_left() {
        shell_.reset();
        EXPECT_EQ(morvellan_test::wait_marked_gone(test_marker(), std::chrono::seconds(30)), std::vector<pid_t>{});
    }

    fs::path everything_;
    fs::path dir_ = morvellan_test::test_dir();
    fs::path project_ = dir_ / "project";
    ChatCompletionsStandin model_;
    std::optional<HeadlessClient> shell_;
    std::size_t answered_ = 0;  // approvals this shell has answered
};

TEST_F(HeadlessApi, AChatReadsWritesCallsAToolAndContinuesAfterARestart) {
    model_.push(ChatCompletionsStandin::Route::Chat, call("r1", "read_file", {{"path", "notes.txt"}}));
    model_.push(ChatCompletionsStandin::Route::Chat, text("They say alpha."));
    model_.push(ChatCompletionsStandin::Route::Chat,
                call("w1", "write_file", {{"path", "out.txt"}, {"content", "written by the agent\n"}}));
    model_.push(ChatCompletionsStandin::Route::Chat, call("e1", "mcp__everything__echo", {{"message", "ping 42"}}));
    model_.push(ChatCompletionsStandin::Route::Chat, text("Written and echoed."));

    HeadlessClient& shell = start();
    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "everything"},
                                           {"previous", nullptr},
                                           {"server", {{"command", everything_.string()}, {"args", {"stdio"}}}}}),
              Json(nullptr));
    ASSERT_EQ(settled("everything"), "ready");
    const std::string id =
        morvellan_test::add_project_chat(shell, project_,
                                         {{"agent", "api"}, {"model", "standin/m"}, {"accessMode", "supervised"}})
            .id;
    ASSERT_FALSE(id.empty());

    const Json first = shell.ok(
        "send_message",
        {{"threadId", id}, {"text", "What do the notes say?"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(run_turn(id, 1)) << shell.stderr_text();
    const Json second = shell.ok("send_message", {{"threadId", id},
                                                  {"text", "Write out.txt and echo ping 42"},
                                                  {"attachments", Json::array()},
                                                  {"queue", false}});
    const auto titles = run_turn(id, 2);
    ASSERT_TRUE(titles) << shell.stderr_text();
    EXPECT_FALSE(titles->empty());
    EXPECT_EQ(morvellan_test::read_file(project_ / "out.txt"), "written by the agent\n");

    // What the stand-in saw: the key from the shell's environment, the echo answered through the
    // pool, and the second message sent after the first one's whole exchange.
    std::vector<Json> bodies;
    for (const auto& seen : model_.seen()) {
        if (!seen.target.ends_with("/chat/completions")) continue;
        const Json body = Json::parse(seen.body);
        if (!body.value("stream", false)) continue;
        bodies.push_back(body);
        EXPECT_EQ(seen.header("Authorization"), "Bearer " + std::string(kKey));
    }
    ASSERT_EQ(bodies.size(), 5u);
    const std::string last = bodies[4].dump();
    EXPECT_NE(last.find("ping 42"), std::string::npos);
    EXPECT_NE(last.find("Echo: ping 42"), std::string::npos) << last;
    std::vector<std::string> users;
    for (const Json& message : bodies[2]["messages"])
        if (message.value("role", "") == "user") users.push_back(message["content"].dump());
    ASSERT_EQ(users.size(), 2u) << bodies[2].dump();
    EXPECT_NE(users[0].find("What do the notes say?"), std::string::npos);
    EXPECT_NE(bodies[2].dump().find("the notes say alpha"), std::string::npos);
    EXPECT_NE(bodies[2].dump().find("They say alpha."), std::string::npos);

    const Json before = shell.ok("get_thread", {{"id", id}});
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    expect_nothing_left();

    // A new shell on the same HOME reads the chat back as it was emitted.
    HeadlessClient& again = start();
    const Json stored = again.ok("get_thread", {{"id", id}});
    ASSERT_EQ(stored["messages"].size(), 4u) << stored.dump();
    EXPECT_EQ(stored["messages"], before["messages"]);
    EXPECT_EQ(stored["messages"][0], first);
    EXPECT_EQ(stored["messages"][2], second);
    EXPECT_EQ(stored["messages"][1]["text"], "They say alpha.");
    EXPECT_EQ(stored["messages"][3]["text"], "Written and echoed.");
    EXPECT_EQ(stored["messages"][3]["tools"].size(), 2u) << stored["messages"][3].dump();
    EXPECT_EQ(stored["sessionId"], before["sessionId"]);
    EXPECT_TRUE(stored["sessionId"].is_string());
    again.send("quit");
    ASSERT_TRUE(again.wait_exit());
    expect_nothing_left();
}

// The streamed requests the stand-in got, in order.
std::vector<Json> chat_bodies(const ChatCompletionsStandin& model) {
    std::vector<Json> bodies;
    for (const auto& seen : model.seen()) {
        if (!seen.target.ends_with("/chat/completions")) continue;
        Json body = Json::parse(seen.body);
        if (body.value("stream", false)) bodies.push_back(std::move(body));
    }
    return bodies;
}

std::vector<std::string> computer_tools(const Json& body) {
    std::vector<std::string> names;
    for (const Json& tool : body["tools"]) {
        const std::string name = tool["function"].value("name", "");
        if (name.starts_with("computer_")) names.push_back(name);
    }
    return names;
}

std::string system_text(const Json& body) { return body["messages"][0].value("content", ""); }

TEST_F(HeadlessApi, ComputerUseFollowsTheSettingAsEachTurnStarts) {
    morvellan_test::XServer screen;
    if (!screen.skip_reason().empty()) GTEST_SKIP() << screen.skip_reason();
    constexpr std::string_view kParagraph = "Computer use is on.";

    // The first turn looks at the screen and reads back the file the screenshot named.
    model_.push(ChatCompletionsStandin::Route::Chat, call("s1", "computer_screenshot", json::Value::object()));
    Answer read_back = text("");
    read_back.from_request = [](const ChatCompletionsStandin::Seen& seen) {
        const Json body = Json::parse(seen.body);
        const std::string said = body["messages"].back().value("content", "");
        const std::string head = "Screenshot written to ";
        const std::size_t end = said.find(". Read it with read_file");
        if (!said.starts_with(head) || end == std::string::npos) return text("No screenshot: " + said);
        return call("r1", "read_file", {{"path", said.substr(head.size(), end - head.size())}});
    };
    model_.push(ChatCompletionsStandin::Route::Chat, std::move(read_back));
    model_.push(ChatCompletionsStandin::Route::Chat, text("I see the screen."));
    // The second, with the setting off, still names a computer tool.
    model_.push(ChatCompletionsStandin::Route::Chat, call("m1", "computer_move", {{"x", 5}, {"y", 7}}));
    model_.push(ChatCompletionsStandin::Route::Chat, text("I cannot move it."));

    HeadlessClient& shell = start();
    const auto set_computer_use = [&](bool on) {
        Json settings = shell.ok("get_settings");
        settings["computerUse"] = on;
        EXPECT_EQ(shell.ok("save_settings", {{"settings", settings}}), Json(nullptr));
    };
    set_computer_use(true);
    const std::string id =
        morvellan_test::add_project_chat(shell, project_,
                                         {{"agent", "api"}, {"model", "standin/m"}, {"accessMode", "supervised"}})
            .id;
    ASSERT_FALSE(id.empty());
    (void)shell.ok(
        "send_message",
        {{"threadId", id}, {"text", "Look at the screen"}, {"attachments", Json::array()}, {"queue", false}});
    // Turned off while the turn runs: its own tools stay until it ends.
    const auto first = run_turn(id, 1, [&](const Json& approval) {
        if (approval.value("title", "") == "Read outside the project") set_computer_use(false);
    });
    ASSERT_TRUE(first) << shell.stderr_text();
    EXPECT_EQ(*first, (std::vector<std::string>{"Look at the screen", "Read outside the project"}));
    (void)shell.ok("send_message",
                   {{"threadId", id}, {"text", "Move the pointer"}, {"attachments", Json::array()}, {"queue", false}});
    const auto second = run_turn(id, 2);
    ASSERT_TRUE(second) << shell.stderr_text();
    EXPECT_EQ(*second, std::vector<std::string>{});

    const std::vector<Json> bodies = chat_bodies(model_);
    ASSERT_EQ(bodies.size(), 5u);
    const std::vector<std::string> six{"computer_screenshot", "computer_move", "computer_click",
                                       "computer_type",       "computer_key",  "computer_scroll"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(computer_tools(bodies[i]), six) << i;
        EXPECT_NE(system_text(bodies[i]).find(kParagraph), std::string::npos) << i;
    }
    // The screenshot came back as a picture for the model.
    EXPECT_EQ(bodies[1].dump().find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(bodies[2].dump().find("data:image/png;base64,"), std::string::npos);
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(computer_tools(bodies[i]), std::vector<std::string>{}) << i;
        EXPECT_EQ(system_text(bodies[i]).find(kParagraph), std::string::npos) << i;
    }
    const Json& answered = bodies[4]["messages"].back();
    EXPECT_EQ(answered.value("role", ""), "tool");
    EXPECT_EQ(answered.value("content", ""), "There is no tool named computer_move");

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
