// The pinned OpenCode CLI as a chat's agent in its run form, through the dispatch, the process layer
// and the output reader, against the chat-completions stand-in: the OpenCode description as it is,
// its program found by the locator and its form chosen by the CLI's own version, with a private
// TMPDIR and the stand-in as its provider. Titles go to a second stand-in, so the first one answers
// the turn's own requests in order. Skipped when the CLI is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/output/ingest/live_agent_fixture.h"
#include "provider/opencode/version.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/locator.h"
#include "provider/probe/runner.h"
#include "provider/turn/kinds.h"
#include "support/chat_completions_standin.h"
#include "support/peers.h"

namespace morvellan_test {
namespace {

namespace fs = std::filesystem;
namespace json = ms::json;
namespace opencode = ms::provider::opencode;
using Answer = ChatCompletionsStandin::Answer;
using Route = ChatCompletionsStandin::Route;

constexpr auto kTurnLimit = std::chrono::seconds(240);

json::Value chunk(json::Value delta, const json::Value& finish = nullptr) {
    return {{"id", "chatcmpl-oc"},
            {"object", "chat.completion.chunk"},
            {"created", 0},
            {"model", "test-model"},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

// The usage every answer reports: 100 prompt tokens, 30 of them cached, 7 written.
std::vector<std::string> ended(std::vector<std::string> events, std::string_view finish) {
    events.push_back(ChatCompletionsStandin::data(chunk(json::Value::object(), std::string(finish))));
    events.push_back(ChatCompletionsStandin::data({{"id", "chatcmpl-oc"},
                                                   {"object", "chat.completion.chunk"},
                                                   {"created", 0},
                                                   {"model", "test-model"},
                                                   {"choices", json::Value::array()},
                                                   {"usage",
                                                    {{"prompt_tokens", 100},
                                                     {"completion_tokens", 7},
                                                     {"total_tokens", 107},
                                                     {"prompt_tokens_details", {{"cached_tokens", 30}}}}}}));
    events.push_back(ChatCompletionsStandin::done());
    return events;
}

Answer text_answer(const std::string& text, const std::string& reasoning = "") {
    std::vector<std::string> events{ChatCompletionsStandin::data(chunk({{"role", "assistant"}, {"content", ""}}))};
    if (!reasoning.empty()) events.push_back(ChatCompletionsStandin::data(chunk({{"reasoning_content", reasoning}})));
    events.push_back(ChatCompletionsStandin::data(chunk({{"content", text}})));
    return Answer::stream(ended(std::move(events), "stop"));
}

Answer tool_answer(const std::string& name, const json::Value& arguments, const std::string& id) {
    return Answer::stream(
        ended({ChatCompletionsStandin::data(chunk({{"role", "assistant"}, {"content", ""}})),
               ChatCompletionsStandin::data(
                   chunk({{"tool_calls",
                           {{{"index", 0},
                             {"id", id},
                             {"type", "function"},
                             {"function", {{"name", name}, {"arguments", json::write_text(arguments)}}}}}}}))},
              "tool_calls"));
}

class OpenCodeRealRun : public LiveAgentTest {
protected:
    void SetUp() override {
        LiveAgentTest::SetUp();
        MV_REQUIRE_PEER(cli, "opencode");
        // The settings' path, which the store hands the locator whenever the settings change.
        MV_ASSERT_OK(server().store->update_settings(
            [&](ms::settings::Settings& s) { s.agentPaths[Kind::OpenCode] = cli.string(); }));
        opencode::set_cli_version(std::nullopt);
        opencode::forget_cli_version();
        opencode::set_probe_deadline(std::chrono::minutes(3));
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        write_file(fs::path(xdg) / "opencode" / "opencode.json",
                   json::write_text(json::Value{{"autoupdate", false},
                                                {"model", "standin/test-model"},
                                                {"small_model", "titles/title-model"},
                                                {"provider",
                                                 {{"standin", provider(model_.base_url(), "test-model")},
                                                  {"titles", provider(titles_.base_url(), "title-model")}}}}));
        fs::create_directories(test_dir() / "tmp");
        ms::provider::turn::KindEntry entry = ms::provider::turn::kind_entry(Kind::OpenCode);
        entry.program = []() -> ms::Result<sp::Command> {
            sp::Command command = MV_TRY(ms::provider::probe::agent_command(Kind::OpenCode));
            command.set_env("TMPDIR", (test_dir() / "tmp").string());
            const std::string marker = test_marker();
            command.set_env(marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1));
            return command;
        };
        ms::provider::turn::install(Kind::OpenCode, entry);
    }
    void TearDown() override {
        LiveAgentTest::TearDown();
        ms::provider::probe::set_configured_paths({});
        opencode::forget_cli_version();
        opencode::set_probe_deadline(ms::provider::probe::kRunDeadline);
    }

    static json::Value provider(const std::string& base_url, const std::string& model) {
        return {{"npm", "@ai-sdk/openai-compatible"},
                {"options", {{"baseURL", base_url}, {"apiKey", "k"}}},
                {"models", {{model, json::Value::object()}}}};
    }

    // Runs one turn to its end; its completions.
    std::vector<out::TurnCompleted> run_turn(const std::string& chat, const std::string& text, std::size_t turns = 1) {
        const ms::Status started = start(chat, text);
        EXPECT_TRUE(started) << started.error();
        if (!started) return {};
        EXPECT_TRUE(wait_recorded([&] { return events_of<out::TurnCompleted>(chat).size() >= turns; }, kTurnLimit))
            << ::testing::PrintToString(shown(chat));
        EXPECT_TRUE(settled());
        return events_of<out::TurnCompleted>(chat);
    }
    // The turn's requests the stand-in got, as JSON.
    std::vector<json::Value> requests() {
        std::vector<json::Value> bodies;
        for (const auto& seen : model_.seen())
            if (seen.target.find("chat/completions") != std::string::npos) bodies.push_back(*json::parse(seen.body));
        return bodies;
    }

    ChatCompletionsStandin model_;
    ChatCompletionsStandin titles_;
};

TEST_F(OpenCodeRealRun, ATextTurnWithReasoning) {
    model_.push(Route::Chat, text_answer("Hello from the stand-in.", "Thinking it over."));
    add_chat_in("c", Kind::OpenCode, ms::types::AccessMode::Supervised);
    const auto done = run_turn("c", "say hello");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete) << done[0].error.value_or("");
    EXPECT_EQ(opencode::cli_version(), 1u);

    const auto chat = stored("c");
    ASSERT_TRUE(chat.sessionId);
    EXPECT_TRUE(chat.sessionId->starts_with("ses_")) << *chat.sessionId;
    EXPECT_EQ(chat.messages.back().text, "Hello from the stand-in.");
    const auto thinking = events_of<out::Thinking>("c");
    ASSERT_FALSE(thinking.empty());
    EXPECT_EQ(thinking[0].text, "Thinking it over.");
    const auto usage = events_of<out::UsageReported>("c");
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage.back().usage, (ms::types::TokenUsage{.input = 70, .cacheRead = 30, .output = 7, .context = 100}));
    // The message reached the model as one user text.
    const auto bodies = requests();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].at("messages").back().dump().find("say hello"), std::string::npos);
}

TEST_F(OpenCodeRealRun, FullAccessRunsCommandsWritesFilesAndKeepsAPlan) {
    const fs::path written = project_dir() / "notes" / "a.txt";
    model_.push(Route::Chat,
                tool_answer("bash", {{"command", "echo hi from bash"}, {"description", "Say hi"}}, "call_1"));
    model_.push(Route::Chat,
                tool_answer("write", {{"filePath", written.string()}, {"content", "written\n"}}, "call_2"));
    model_.push(Route::Chat,
                tool_answer("todowrite",
                            {{"todos",
                              {{{"content", "Look"}, {"status", "completed"}, {"priority", "high"}, {"id", "1"}},
                               {{"content", "Write"}, {"status", "in_progress"}, {"priority", "high"}, {"id", "2"}},
                               {{"content", "Check"}, {"status", "pending"}, {"priority", "low"}, {"id", "3"}}}}},
                            "call_3"));
    model_.push(Route::Chat, text_answer("Done."));
    add_chat_in("c", Kind::OpenCode, ms::types::AccessMode::FullAccess);
    const auto done = run_turn("c", "work");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete) << done[0].error.value_or("");

    const auto started = events_of<out::ToolStarted>("c");
    ASSERT_EQ(started.size(), 3u) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(started[0].tool.name, "Bash");
    EXPECT_EQ(started[0].tool.summary, "echo hi from bash");
    EXPECT_EQ(started[1].tool.name, "Write");
    EXPECT_EQ(started[1].tool.summary, "notes/a.txt");
    EXPECT_EQ(started[2].tool.name, "TodoWrite");
    const auto finished = events_of<out::ToolFinished>("c");
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_FALSE(finished[0].isError);
    EXPECT_EQ(finished[0].output, "hi from bash");
    EXPECT_FALSE(finished[1].isError) << finished[1].output.value_or("");
    EXPECT_EQ(morvellan_test::read_file(written), "written\n");
    const auto touched = events_of<out::FileTouched>("c");
    EXPECT_NE(std::find_if(touched.begin(), touched.end(), [](const auto& t) { return t.path == "notes/a.txt"; }),
              touched.end());
    const auto plans = events_of<out::PlanUpdated>("c");
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.back().steps, (std::vector<ms::types::PlanStep>{{"Look", ms::types::ToolStatus::Done},
                                                                    {"Write", ms::types::ToolStatus::Running},
                                                                    {"Check", ms::types::ToolStatus::Pending}}));
    EXPECT_EQ(stored("c").messages.back().text, "Done.");
}

TEST_F(OpenCodeRealRun, SupervisedCommandsAreRefusedInTheRunForm) {
    const fs::path touched = project_dir() / "made-by-bash";
    model_.push(Route::Chat,
                tool_answer("bash", {{"command", "touch " + touched.string()}, {"description", "Touch"}}, "call_1"));
    model_.push(Route::Chat, text_answer("Could not."));
    add_chat_in("c", Kind::OpenCode, ms::types::AccessMode::Supervised);
    const auto done = run_turn("c", "touch it");
    ASSERT_EQ(done.size(), 1u);
    const auto finished = events_of<out::ToolFinished>("c");
    ASSERT_EQ(finished.size(), 1u) << ::testing::PrintToString(shown("c"));
    EXPECT_TRUE(finished[0].isError);
    EXPECT_EQ(finished[0].output, "The user rejected permission to use this specific tool call.");
    EXPECT_FALSE(fs::exists(touched));
}

TEST_F(OpenCodeRealRun, TheNextTurnContinuesTheSession) {
    model_.push(Route::Chat, text_answer("First."));
    model_.push(Route::Chat, text_answer("Second."));
    add_chat_in("c", Kind::OpenCode, ms::types::AccessMode::Supervised);
    ASSERT_EQ(run_turn("c", "one").size(), 1u);
    const auto session = stored("c").sessionId;
    ASSERT_TRUE(session);
    const auto done = run_turn("c", "two", 2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].status, ms::types::MessageStatus::Complete) << done[1].error.value_or("");
    EXPECT_EQ(stored("c").sessionId, session);
    // The second request holds the whole conversation: OpenCode went on in the same session.
    const auto bodies = requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].at("messages").dump().find("First."), std::string::npos) << bodies[1].dump();
    EXPECT_EQ(stored("c").messages.back().text, "Second.");
}

TEST_F(OpenCodeRealRun, AnUnknownSessionIsLostOnceAndTheTurnRunsInANewOne) {
    model_.push(Route::Chat, text_answer("Fresh start."));
    add_chat_in("c", Kind::OpenCode, ms::types::AccessMode::Supervised, "ses_0000000000000000000000gone");
    const auto done = run_turn("c", "hello again");
    ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete) << done[0].error.value_or("");
    EXPECT_EQ(events_of<out::MessageRemoved>("c").size(), 1u);
    const auto chat = stored("c");
    ASSERT_TRUE(chat.sessionId);
    EXPECT_NE(*chat.sessionId, "ses_0000000000000000000000gone");
    EXPECT_TRUE(chat.sessionId->starts_with("ses_"));
    EXPECT_EQ(chat.messages.back().text, "Fresh start.");
    EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace morvellan_test
