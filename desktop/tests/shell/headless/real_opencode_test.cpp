// The pinned OpenCode CLI (scripts/peers.sh) as a chat's agent, against the chat-completions
// stand-in, driven only through the headless shell's commands; skipped when the CLI is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/chat_completions_standin.h"
#include "support/peers.h"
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

json::Value chunk(json::Value delta, const json::Value& finish = nullptr) {
    return {{"id", "chatcmpl-oc"},
            {"object", "chat.completion.chunk"},
            {"created", 0},
            {"model", "test-model"},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

ChatCompletionsStandin::Answer streamed(json::Value delta, std::string_view finish) {
    return ChatCompletionsStandin::Answer::stream(
        {ChatCompletionsStandin::data(chunk({{"role", "assistant"}, {"content", ""}})),
         ChatCompletionsStandin::data(chunk(std::move(delta))),
         ChatCompletionsStandin::data(chunk(json::Value::object(), std::string(finish))),
         ChatCompletionsStandin::done()});
}

class HeadlessRealOpenCode : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(cli, "opencode");
        // Only OpenCode on the PATH: the title CLIs are not found and end at once.
        fs::create_directories(bin_);
        fs::create_symlink(cli, bin_ / "opencode");
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(project_);
        ASSERT_EQ(std::system(("git init -q '" + project_.string() + "'").c_str()), 0);
        auto provider = [](const std::string& base_url, const std::string& model) {
            return json::Value{{"npm", "@ai-sdk/openai-compatible"},
                               {"options", {{"baseURL", base_url}, {"apiKey", "k"}}},
                               {"models", {{model, json::Value::object()}}}};
        };
        morvellan_test::write_file(
            fs::path(std::getenv("XDG_CONFIG_HOME")) / "opencode" / "opencode.json",
            json::write_text(json::Value{{"autoupdate", false},
                                         {"model", "standin/test-model"},
                                         {"small_model", "titles/title-model"},
                                         {"provider",
                                          {{"standin", provider(model_.base_url(), "test-model")},
                                           {"titles", provider(titles_.base_url(), "title-model")}}}}));
    }

    HeadlessClient& start() {
        const char* path = std::getenv("PATH");
        const std::string marker = test_marker();
        shell_.emplace(MORVELLAN_HEADLESS_BINARY,
                       std::vector<EnvChange>{
                           {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)},
                       });
        return *shell_;
    }

    // Waits for the chat's first turnCompleted event; OpenCode starts slowly, so the wait is
    // repeated within a longer guard.
    std::optional<Json> turn_completed(const std::string& chat) {
        for (int round = 0; round < 4; ++round) {
            auto found = shell_->wait_line([&](const Json& line) {
                if (!line.is_object() || line.value("event", "") != "agent-event") return false;
                const Json& payload = line["payload"];
                return payload.value("threadId", "") == chat && payload["event"].value("type", "") == "turnCompleted";
            });
            if (found) return found;
        }
        return std::nullopt;
    }

    void expect_nothing_left() {
        shell_.reset();
        morvellan_test::expect_nothing_marked_left(std::chrono::seconds(30));
    }

    morvellan_test::StandInInit init_;
    fs::path dir_ = morvellan_test::test_dir();
    fs::path bin_ = dir_ / "bin";
    fs::path project_ = dir_ / "project";
    ChatCompletionsStandin model_;
    ChatCompletionsStandin titles_;
    std::optional<HeadlessClient> shell_;
};

TEST_F(HeadlessRealOpenCode, AFullAccessTurnRunsACommandAndTheChatSurvivesARestart) {
    model_.push(
        ChatCompletionsStandin::Route::Chat,
        streamed(
            {{"tool_calls",
              {{{"index", 0},
                {"id", "call_1"},
                {"type", "function"},
                {"function",
                 {{"name", "bash"}, {"arguments", R"({"command":"echo ran in $PWD","description":"Say where"})"}}}}}}},
            "tool_calls"));
    model_.push(ChatCompletionsStandin::Route::Chat, streamed({{"content", "It ran."}}, "stop"));

    HeadlessClient& shell = start();
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "opencode"}, {"accessMode", "full-access"}}).id;
    ASSERT_FALSE(id.empty());
    const Json sent = shell.ok(
        "send_message", {{"threadId", id}, {"text", "run it"}, {"attachments", Json::array()}, {"queue", false}});
    const auto completed = turn_completed(id);
    ASSERT_TRUE(completed) << shell.stderr_text();
    EXPECT_EQ((*completed)["payload"]["event"].value("status", ""), "complete") << completed->dump();

    // The stream: the reply's Bash call with its output, then the answer.
    std::string reply_id;
    std::string text;
    std::vector<std::string> tools;
    std::optional<std::string> output;
    for (const Json& payload : shell.events()) {
        if (payload.value("threadId", "") != id) continue;
        const Json& event = payload["event"];
        const std::string type = event.value("type", "");
        if (type == "messageStarted" && event["message"].value("role", "") == "assistant")
            reply_id = event["message"].value("id", "");
        if (type == "toolStarted") tools.push_back(event["tool"].value("name", ""));
        if (type == "toolFinished" && event["output"].is_string()) output = event["output"].get<std::string>();
        if (type == "textDelta") text += event.value("text", "");
    }
    EXPECT_FALSE(reply_id.empty());
    EXPECT_EQ(tools, std::vector<std::string>{"Bash"});
    EXPECT_EQ(output, "ran in " + fs::canonical(project_).string());
    EXPECT_EQ(text, "It ran.");

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    expect_nothing_left();

    // A new shell on the same HOME reads the chat back as it was.
    HeadlessClient& again = start();
    const Json stored = again.ok("get_thread", {{"id", id}});
    ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
    EXPECT_EQ(stored["messages"][0], sent);
    const Json& reply = stored["messages"][1];
    EXPECT_EQ(reply["id"], reply_id);
    EXPECT_EQ(reply["text"], "It ran.");
    EXPECT_EQ(reply["status"], "complete");
    ASSERT_EQ(reply["tools"].size(), 1u);
    EXPECT_EQ(reply["tools"][0]["name"], "Bash");
    EXPECT_EQ(reply["tools"][0]["output"], "ran in " + fs::canonical(project_).string());
    EXPECT_TRUE(stored["sessionId"].is_string() && stored["sessionId"].get<std::string>().starts_with("ses_"))
        << stored.dump();
    again.send("quit");
    ASSERT_TRUE(again.wait_exit());
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
