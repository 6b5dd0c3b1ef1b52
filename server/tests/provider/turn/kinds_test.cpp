#include "provider/turn/kinds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/opencode/version.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/command.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_server::provider::turn {
namespace {

using types::AgentKind;
using Args = std::vector<std::string>;

constexpr AgentKind kKinds[] = {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode,
                                AgentKind::Api};

class Kinds : public ::testing::Test {
protected:
    void SetUp() override {
        // A relay an earlier test of this process started would add its MCP server and hooks to
        // the launches; these are the launches without one.
        relay_before = mcp::relay::relay_info();
        relay_running_before = mcp::relay::relay_running();
        mcp::relay::set_relay_info(std::nullopt);
        mcp::relay::set_relay_running(false);
        opencode::set_cli_version(1);
        install_kinds();
        input.cwd = "/p";
        input.chat_id = "chat-1";
        input.text = "look";
        input.attachments = {{.kind = types::AttachmentKind::File, .path = "/p/a.txt", .name = "a.txt"}};
        input.images = {{"image/png", "AAAA"}, {"image/png", "BBBB"}};
        steer.text = "more";
        steer.attachments = input.attachments;
        steer.images = input.images;
    }
    void TearDown() override {
        for (AgentKind kind : kKinds) install(kind, {});
        opencode::set_cli_version(1);
        mcp::relay::set_relay_info(relay_before);
        mcp::relay::set_relay_running(relay_running_before);
    }
    std::optional<mcp::relay::RelayInfo> relay_before;
    bool relay_running_before = false;
    LaunchInput input;
    SteerRequest steer;
};

std::size_t images_in(const std::string& line) {
    std::size_t count = 0;
    const json::Value value = *json::parse(line);
    for (const auto& block : value.at("message").at("content")) count += block.at("type") == "image";
    return count;
}

// What the command writes on its standard output, or why it gave nothing.
std::string output_of(system::process::Command command) {
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    if (!child) return "no start: " + child.error();
    auto capture = system::process::capture_output(
        *child, {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
    return capture ? capture->out : "no output: " + capture.error();
}

// The attachment list the fixture's texts end with, as it is and escaped as in a JSON string.
constexpr const char* kAttached = "\n\nAttached:\n- /p/a.txt (file)";
constexpr const char* kAttachedInJson = "\\n\\nAttached:\\n- /p/a.txt (file)";

// A Claude user line with the fixture's two images, as the CLI reads it.
std::string claude_line(const std::string& text, const std::string& tail) {
    return R"({"message":{"content":[{"text":")" + text +
           R"(","type":"text"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
           R"({"source":{"data":"BBBB","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
           R"("parent_tool_use_id":null,)" +
           tail + R"("session_id":"","type":"user"})";
}

TEST_F(Kinds, Claude) {
    EXPECT_EQ(*launch_args(AgentKind::Claude, input),
              (Args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                    "--include-partial-messages", "--forward-subagent-text", "--permission-mode", "manual",
                    "--permission-prompt-tool", "stdio"}));
    EXPECT_TRUE(launch_env(AgentKind::Claude, input)->empty());
    EXPECT_EQ(first_input(AgentKind::Claude, input), (Args{claude_line(std::string("look") + kAttachedInJson, "")}));
    EXPECT_EQ(images_in(first_input(AgentKind::Claude, input).at(0)), 2u);
    const auto line = send_input(AgentKind::Claude, steer);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, claude_line(std::string("more") + kAttachedInJson, R"("priority":"now",)"));
    // A session id the CLI would read as an option fails the start.
    input.session_id = "-x";
    EXPECT_FALSE(launch_args(AgentKind::Claude, input));
}

TEST_F(Kinds, ClaudeGoalOpeningGoesWithoutImages) {
    input.text = "/goal make it fast";
    auto lines = first_input(AgentKind::Claude, input);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(images_in(lines[0]), 0u);
    input.text = "make it fast";
    EXPECT_EQ(images_in(first_input(AgentKind::Claude, input).at(0)), 2u);
}

TEST_F(Kinds, Codex) {
    EXPECT_EQ(*launch_args(AgentKind::Codex, input), (Args{"app-server", "-c", "tools.update_plan.enabled=true", "-c",
                                                           "features.default_mode_request_user_input=true"}));
    EXPECT_TRUE(launch_env(AgentKind::Codex, input)->empty());
    // initialize, initialized, the skill roots and the thread request.
    EXPECT_EQ(first_input(AgentKind::Codex, input).size(), 4u);
    EXPECT_EQ(send_input(AgentKind::Codex, steer), std::nullopt);
    steer.agent_thread_id = "th";
    EXPECT_EQ(send_input(AgentKind::Codex, steer), std::nullopt) << "no turn id yet";
    steer.agent_turn_id = "tu";
    const auto line = send_input(AgentKind::Codex, steer);
    ASSERT_TRUE(line);
    const auto value = *json::parse(*line);
    EXPECT_EQ(value.at("method"), "turn/steer");
    EXPECT_EQ(value.at("id"), 4);
    EXPECT_EQ(value.at("params").at("threadId"), "th");
    EXPECT_EQ(value.at("params").at("expectedTurnId"), "tu");
    EXPECT_EQ(value.at("params").at("input").at(0).at("text"), "more\n\nAttached:\n- /p/a.txt (file)");
    steer.agent_thread_id.reset();
    EXPECT_EQ(send_input(AgentKind::Codex, steer), std::nullopt) << "no thread id";
}

TEST_F(Kinds, Antigravity) {
    EXPECT_EQ(*launch_args(AgentKind::Antigravity, input),
              (Args{"--output-format", "stream-json", "--print=look\n\nAttached:\n- /p/a.txt (file)"}));
    EXPECT_TRUE(launch_env(AgentKind::Antigravity, input)->empty());
    input.system_prompt = "  ";
    EXPECT_TRUE(launch_env(AgentKind::Antigravity, input)->empty());
    input.system_prompt = "Be kind.";
    EXPECT_EQ(*launch_env(AgentKind::Antigravity, input), (EnvPairs{{"MORVELLAN_SYSTEM_PROMPT", "Be kind."}}));
    EXPECT_TRUE(first_input(AgentKind::Antigravity, input).empty());
    steer.agent_thread_id = "th";
    steer.agent_turn_id = "tu";
    EXPECT_EQ(send_input(AgentKind::Antigravity, steer), std::nullopt);
    const auto events =
        parse_answered_line(AgentKind::Antigravity, *json::parse(R"({"event":"init","conversation_id":"c"})"), {}, "r");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, parsed::ParsedEvent(parsed::SessionId{"c"}));
}

TEST_F(Kinds, TooLongTextsFailTheStart) {
    input.attachments.clear();
    input.text = std::string(140'000, 'x');
    auto args = launch_args(AgentKind::Antigravity, input);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), "The message is too long to hand to the Antigravity CLI (140000 bytes; at most 131063)");
    input.text = "ok";
    input.system_prompt = std::string(140'000, 'p');
    auto env = launch_env(AgentKind::Antigravity, input);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(),
              "The system prompt is too long to hand to the Antigravity CLI (140000 bytes; at most 131047)");
}

TEST_F(Kinds, OpenCodeRunForm) {
    opencode::set_cli_version(1);
    MV_ASSERT_OK_AND_ASSIGN(Args args, launch_args(AgentKind::OpenCode, input));
    EXPECT_EQ(args, (Args{"run", "--format", "json", "--thinking", "--", std::string("look") + kAttached}));
    // Supervised without rules: PWD, then the run form's permission defaults.
    MV_ASSERT_OK_AND_ASSIGN(auto env, launch_env(AgentKind::OpenCode, input));
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"PWD", "/p"}));
    EXPECT_EQ(env[1].first, "OPENCODE_CONFIG_CONTENT");
    EXPECT_TRUE(json::parse(env[1].second)->contains("permission"));
    EXPECT_TRUE(first_input(AgentKind::OpenCode, input).empty());
    EXPECT_EQ(send_input(AgentKind::OpenCode, steer), std::nullopt);
    // Nothing can be asked in the run form: the answer is empty.
    EXPECT_EQ(approval_answer(AgentKind::OpenCode, json::Value{{"kind", "permission"}, {"requestID", "p"}},
                              ApprovalDecision::Allow, {}),
              "");
    input.text = std::string(140'000, 'x');
    EXPECT_FALSE(launch_args(AgentKind::OpenCode, input));
}

TEST_F(Kinds, OpenCodeBridgeForm) {
    opencode::set_cli_version(2);
    EXPECT_EQ(*launch_args(AgentKind::OpenCode, input), (Args{"--opencode-bridge"}));
    EXPECT_EQ(*launch_env(AgentKind::OpenCode, input),
              (EnvPairs{{"OPENCODE_CONFIG_CONTENT", R"({"experimental":{"todo":true}})"}}));
    const auto lines = first_input(AgentKind::OpenCode, input);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])->at("root"), "/p");
    EXPECT_EQ(send_input(AgentKind::OpenCode, steer),
              R"({"files":[],"text":"more)" + std::string(kAttachedInJson) + R"(","type":"steer"})");
    EXPECT_EQ(approval_answer(AgentKind::OpenCode, json::Value{{"kind", "permission"}, {"requestID", "p"}},
                              ApprovalDecision::Deny, {}),
              R"({"decision":"reject","requestID":"p","type":"permission"})");
}

TEST_F(Kinds, OnlyTheOpenCodeRunFormLosesItsSessionThroughItsErrors) {
    LaunchInput resumed = input;
    resumed.session_id = "ses_gone";
    const std::string tail = "\x1b[91mError: \x1b[0mSession not found\n";
    opencode::set_cli_version(1);
    const auto lost = traits(AgentKind::OpenCode)->session_lost_at_end;
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost(tail, false, resumed));
    EXPECT_FALSE(lost(tail, false, input));
    opencode::set_cli_version(2);
    EXPECT_FALSE(lost(tail, false, resumed));
    for (AgentKind other : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::Api})
        EXPECT_FALSE(traits(other)->session_lost_at_end) << types::text(other);
}

// Codex's last first line opens its thread and its turn waits for the reader's turn/start: the one
// kind whose next process may take its other first lines while the chat's last one still closes.
TEST_F(Kinds, OnlyCodexOpensItsSessionWithItsLastFirstLine) {
    const auto lines = first_input(AgentKind::Codex, input);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back())->at("method"), "thread/start");
    for (AgentKind kind : kKinds)
        EXPECT_EQ(traits(kind)->session_opens_last, kind == AgentKind::Codex) << types::text(kind);
}

// The form is the launch's: a CLI upgraded or downgraded while the turn runs changes nothing of it.
TEST_F(Kinds, OpenCodeKeepsTheFormItWasLaunchedIn) {
    const std::string run_line = R"({"type":"text","part":{"text":"run form"}})";
    const std::string bridge_line = R"({"type":"session.text.delta","data":{"delta":"bridge form"}})";
    const struct {
        std::uint32_t at_launch, now;
        Args args;
        std::size_t env_size, first_lines;
        std::string parsed_line;
    } cases[] = {
        {1,
         2,
         {"run", "--format", "json", "--thinking", "--session=ses_gone", "--", std::string("look") + kAttached},
         2,
         0,
         run_line},
        {2, 1, {"--opencode-bridge"}, 1, 1, bridge_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_launch);
        opencode::set_cli_version(c.at_launch);
        LaunchInput launched = input;
        launched.session_id = "ses_gone";
        launched.cli_major = cli_major(AgentKind::OpenCode);
        EXPECT_EQ(launched.cli_major, c.at_launch);
        opencode::set_cli_version(c.now);
        EXPECT_EQ(*launch_args(AgentKind::OpenCode, launched), c.args);
        EXPECT_EQ(launch_env(AgentKind::OpenCode, launched)->size(), c.env_size);
        EXPECT_EQ(first_input(AgentKind::OpenCode, launched).size(), c.first_lines);
        const ParseContext context{.project_folder = "/p", .launch = &launched};
        for (const std::string& line : {run_line, bridge_line}) {
            const auto events = parse_answered_line(AgentKind::OpenCode, *json::parse(line), context, "r1");
            EXPECT_EQ(events.size(), line == c.parsed_line ? 1u : 0u) << line;
        }
        EXPECT_EQ(traits(AgentKind::OpenCode)->session_lost_at_end("Error: Session not found\n", false, launched),
                  c.at_launch == 1);
    }
    for (AgentKind other : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::Api})
        EXPECT_EQ(cli_major(other), 0u) << types::text(other);
}

TEST_F(Kinds, Api) {
    EXPECT_EQ(*launch_args(AgentKind::Api, input), (Args{"--api-bridge"}));
    EXPECT_TRUE(launch_env(AgentKind::Api, input)->empty());
    EXPECT_EQ(first_input(AgentKind::Api, input).size(), 1u);
    steer.text = "/compact";
    steer.attachments.clear();
    // With an image it is a message to steer with; without, the compaction.
    EXPECT_EQ(json::parse(*send_input(AgentKind::Api, steer))->at("type"), "steer");
    steer.images.clear();
    EXPECT_EQ(json::parse(*send_input(AgentKind::Api, steer))->at("type"), "compact");
    steer.text = "more";
    steer.images = input.images;
    steer.attachments = input.attachments;
    const auto line = *json::parse(*send_input(AgentKind::Api, steer));
    EXPECT_EQ(line.at("type"), "steer");
    EXPECT_EQ(line.at("images").size(), 2u);
    EXPECT_EQ(line.at("text"), std::string("more\n\nAttached:\n- /p/a.txt (file)"));
    EXPECT_TRUE(parse_answered_line(AgentKind::Api, json::Value::object(), {}, "r").empty());
    EXPECT_EQ(parse_answered_line(AgentKind::Api, json::Value{{"delta", "x"}, {"type", "api.text"}}, {}, "r").size(),
              1u);
    EXPECT_EQ(compact_window_line(AgentKind::Api, {}, 64000), "{\"type\":\"compactWindow\",\"window\":64000}");
    for (AgentKind other : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode})
        EXPECT_EQ(compact_window_line(other, {}, 64000), std::nullopt) << types::text(other);
    EXPECT_EQ(approval_answer(AgentKind::Api, json::Value{{"id", "c1"}}, ApprovalDecision::Deny, {{"q0", {"a"}}}),
              R"({"allow":false,"answers":{"q0":["a"]},"id":"c1","type":"reply"})");
    EXPECT_EQ(redact_line(AgentKind::Api, R"({"apiKey":"sk-1","headers":{"H":"v"},"text":"t"})"),
              R"({"apiKey":"[redacted]","headers":"[redacted]","text":"t"})");
    EXPECT_EQ(redact_line(AgentKind::Api, R"({"images":[],"text":"t","type":"steer"})"), std::nullopt);
    // No stop line: a turn is stopped by ending its process tree.
    EXPECT_EQ(interrupt_line(AgentKind::Api, {}), std::nullopt);
    EXPECT_EQ(traits(AgentKind::Api)->interrupt_end, InterruptEnd::KillTree);
}

TEST_F(Kinds, ProgramOfTheApiKindIsThisProgram) {
    MV_ASSERT_OK_AND_ASSIGN(auto command, program(AgentKind::Api));
    EXPECT_EQ(command.program, "/proc/" + std::to_string(::getpid()) + "/exe");
}

#ifndef MORVELLAN_TEST_BRIDGE_HOST
#error "MORVELLAN_TEST_BRIDGE_HOST names the bridge host program"
#endif

// A copy of a program that starts its bridge as the application does, after its own file was
// removed or replaced: the bridge is still that program.
TEST_F(Kinds, ApiBridgeOutlivesTheProgramFile) {
    for (const std::string how : {"remove", "replace"}) {
        const std::filesystem::path copy = morvellan_test::test_dir() / ("app-" + how);
        std::filesystem::copy_file(MORVELLAN_TEST_BRIDGE_HOST, copy);
        auto command = system::host::hidden_command_path(copy);
        command.args = {"--host", how};
        EXPECT_EQ(output_of(command), "bridge first line\n") << how;
        EXPECT_EQ(std::filesystem::exists(copy), how == "replace");
    }
}

}  // namespace
}  // namespace morvellan_server::provider::turn
